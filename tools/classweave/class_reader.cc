// Bounds-checked class-file parser. Stateless: safe from any thread.
#include "class_reader.h"

#include <utility>

namespace tarvo::classweave {
namespace {

// Cursor over the class bytes; any read past the end sets `bad` and yields zero.
struct cursor {
  // A reference, not a copy: the vector must outlive the cursor and must not be resized meanwhile.
  const std::vector<uint8_t>& b;
  size_t pos = 0;
  bool bad = false;

  bool need(size_t n) {
    // Comparing with the remaining space avoids an overflow that pos + n could hit with a large
    // length. The subtraction cannot wrap, because pos starts inside the buffer and advances only
    // after this check passes.
    if (bad || n > b.size() - pos) {
      bad = true;
      return false;
    }
    return true;
  }
  uint8_t u1() {
    if (!need(1)) return 0;
    return b[pos++];
  }
  uint16_t u2() {
    if (!need(2)) return 0;
    // Class files are big-endian: the bytes 0x01 0x02 give 0x0102.
    uint16_t v = uint16_t(b[pos] << 8 | b[pos + 1]);
    pos += 2;
    return v;
  }
  uint32_t u4() {
    if (!need(4)) return 0;
    uint32_t v = uint32_t(b[pos]) << 24 | uint32_t(b[pos + 1]) << 16 | uint32_t(b[pos + 2]) << 8 |
                 b[pos + 3];
    pos += 4;
    return v;
  }
  void skip(size_t n) {
    if (need(n)) pos += n;
  }
};

read_result fail(std::string why) {
  read_result r;
  r.status = read_status::malformed;
  r.error = std::move(why);
  return r;
}

// Checks the structure of a Code attribute whose body spans [start, start+len).
bool code_attribute_ok(const std::vector<uint8_t>& b, size_t start, uint32_t len,
                       uint32_t& code_length) {
  // Twelve is the size of the fixed parts: max_stack 2, max_locals 2, code_length 4, handler count
  // 2 and attribute count 2. The check also keeps `len - 12` below from wrapping.
  if (len < 12) return false;
  cursor c{b, start};
  c.skip(4);  // max_stack, max_locals
  code_length = c.u4();
  if (c.bad || code_length == 0 || code_length >= 65536 || code_length > len - 12) return false;
  c.skip(code_length);
  uint16_t handlers = c.u2();
  // Each handler has four 16-bit fields: start, end, handler and catch type.
  c.skip(size_t(handlers) * 8);
  uint16_t attrs = c.u2();
  for (uint16_t i = 0; i < attrs && !c.bad; ++i) {
    c.skip(2);
    c.skip(c.u4());
  }
  // The cursor is bounded only by the end of the file, so nested attributes could run beyond this
  // body; requiring an exact end catches both an overrun and leftover bytes.
  return !c.bad && c.pos == start + len;
}

}  // namespace

// Parses front to back with one cursor, recording the offset of each section as it passes. A
// failure discards the partly filled record, so a caller gets a record only with status ok.
read_result read_class(std::vector<uint8_t> bytes, bool make_fields_public) {
  if (bytes.size() < 4 || bytes[0] != 0xCA || bytes[1] != 0xFE || bytes[2] != 0xBA ||
      bytes[3] != 0xBE) {
    read_result r;
    r.status = read_status::not_a_class;
    return r;
  }
  auto cls = std::make_unique<class_record>();
  // The bytes move into the record before any view is taken, since the Utf8 entries point into
  // this buffer. Moving the unique_ptr later leaves the buffer where it is, but resizing `bytes`
  // would leave the views dangling.
  cls->bytes = std::move(bytes);
  std::vector<uint8_t>& b = cls->bytes;
  cursor c{b, 4};
  c.u2();  // minor version
  cls->major_version = c.u2();
  uint16_t count = c.u2();
  if (c.bad || count == 0) return fail("truncated header");
  cls->pool.resize(count);
  for (uint16_t i = 1; i < count; ++i) {
    cp_entry& e = cls->pool[i];
    e.tag = c.u1();
    if (c.bad) return fail("truncated constant pool");
    switch (e.tag) {
      case tag_utf8: {
        uint16_t n = c.u2();
        // This break only leaves the switch; the `c.bad` test after it reports the truncation.
        if (!c.need(n)) break;
        e.text = std::string_view(reinterpret_cast<const char*>(b.data() + c.pos), n);
        c.pos += n;
        break;
      }
      case tag_class:
      case tag_string:
      case tag_method_type:
      case tag_module:
      case tag_package:
        e.a = c.u2();
        break;
      case tag_fieldref:
      case tag_methodref:
      case tag_interface_methodref:
      case tag_name_and_type:
      case tag_dynamic:
      case tag_invoke_dynamic:
        e.a = c.u2();
        e.b = c.u2();
        break;
      case tag_integer:
      case tag_float:
        c.skip(4);
        break;
      case tag_long:
      case tag_double:
        c.skip(8);
        // With count 5, a Long at index 4 is refused because 4 + 1 >= 5. At index 3 it is
        // accepted, and i moves to 4 so that the loop resumes at 5.
        if (i + 1 >= count) return fail("8-byte constant in the last pool slot");
        ++i;  // the second slot stays tag 0
        break;
      case tag_method_handle:
        // One byte of reference kind and a two-byte index, neither of which is kept.
        c.skip(3);
        break;
      default:
        return fail("unsupported constant-pool tag " + std::to_string(e.tag) + " at index " +
                    std::to_string(i));
    }
    if (c.bad) return fail("truncated constant pool");
  }
  // Check the cross-references the rewriter follows, so that later lookups can trust them.
  for (uint16_t i = 1; i < count; ++i) {
    // A second pass is needed because an entry may refer to one that comes later in the pool. Slot
    // 0 is rejected as a target, and the second slot of a Long or Double fails too, as its tag 0
    // matches no wanted tag.
    const cp_entry& e = cls->pool[i];
    auto is = [&](uint16_t j, uint8_t t) { return j > 0 && j < count && cls->pool[j].tag == t; };
    bool ok = true;
    if (e.tag == tag_class) ok = is(e.a, tag_utf8);
    else if (e.tag == tag_fieldref || e.tag == tag_methodref || e.tag == tag_interface_methodref)
      ok = is(e.a, tag_class) && is(e.b, tag_name_and_type);
    else if (e.tag == tag_name_and_type) ok = is(e.a, tag_utf8) && is(e.b, tag_utf8);
    else if (e.tag == tag_invoke_dynamic || e.tag == tag_dynamic) ok = is(e.b, tag_name_and_type);
    if (!ok) return fail("bad reference in constant-pool entry " + std::to_string(i));
  }
  cls->cp_end = c.pos;
  cls->access_pos = c.pos;
  cls->access = c.u2();
  if (c.bad) return fail("truncated class header");
  // Interfaces and modules leave here before their names or members are examined, and their record
  // is dropped.
  if (cls->access & (acc_interface | acc_module)) {
    read_result r;
    r.status = read_status::interface;
    return r;
  }
  cls->this_class = c.u2();
  cls->super_class = c.u2();
  if (c.bad) return fail("truncated class header");
  cls->name = std::string(cls->class_name(cls->this_class));
  if (cls->name.empty()) return fail("this_class is not a class entry");
  // Indexing the pool directly is fine here: a non-empty class name proves that `this_class` is a
  // Class entry within range.
  cls->name_index = cls->pool[cls->this_class].a;
  // Index 0 means no superclass, as in java/lang/Object, and leaves `super_name` empty.
  if (cls->super_class != 0) {
    cls->super_name = std::string(cls->class_name(cls->super_class));
    if (cls->super_name.empty()) return fail("super_class is not a class entry");
  }
  uint16_t interfaces = c.u2();
  c.skip(size_t(interfaces) * 2);
  cls->fields_pos = c.pos;
  uint16_t fields = c.u2();
  for (uint16_t i = 0; i < fields && !c.bad; ++i) {
    size_t flags_pos = c.pos;
    field_record f;
    f.access = c.u2();
    uint16_t name = c.u2(), desc = c.u2();
    if (c.bad) break;
    if (!cls->is_utf8(name) || !cls->is_utf8(desc)) return fail("bad field name or type");
    f.name = std::string(cls->utf8(name));
    f.descriptor = std::string(cls->utf8(desc));
    if (make_fields_public) {
      // Only the visibility bits change: private static final, 0x001A, becomes public static
      // final, 0x0019. The flags are overwritten in place, so offsets stay the same.
      uint16_t a = uint16_t((f.access & ~(acc_private | acc_protected)) | acc_public);
      b[flags_pos] = uint8_t(a >> 8);
      b[flags_pos + 1] = uint8_t(a);
      f.access = a;
    }
    if (!(f.access & acc_static) && f.name == "metaobject") cls->declares_metaobject = true;
    uint16_t attrs = c.u2();
    for (uint16_t k = 0; k < attrs && !c.bad; ++k) {
      c.skip(2);
      c.skip(c.u4());
    }
    cls->fields.push_back(std::move(f));
  }
  if (c.bad) return fail("truncated fields");
  cls->methods_pos = c.pos;
  uint16_t methods = c.u2();
  for (uint16_t i = 0; i < methods && !c.bad; ++i) {
    method_record m;
    m.info_pos = c.pos;
    m.access = c.u2();
    uint16_t name = c.u2(), desc = c.u2();
    if (c.bad) break;
    if (!cls->is_utf8(name) || !cls->is_utf8(desc)) return fail("bad method name or type");
    m.name = std::string(cls->utf8(name));
    m.descriptor = std::string(cls->utf8(desc));
    m.is_static = (m.access & acc_static) != 0;
    m.is_constructor = m.name == "<init>";
    uint16_t attrs = c.u2();
    for (uint16_t k = 0; k < attrs && !c.bad; ++k) {
      size_t attr_pos = c.pos;
      uint16_t attr_name = c.u2();
      uint32_t len = c.u4();
      // The whole body must lie within the file before `code_attribute_ok` is given its start and
      // length.
      if (c.bad || !c.need(len)) break;
      if (cls->utf8(attr_name) == "Code") {
        // Offset 0 can stand for "no Code attribute" because the file's magic number occupies it.
        if (m.code_attr_pos != 0) return fail("method " + m.name + " has two Code attributes");
        if (!code_attribute_ok(b, c.pos, len, m.code_length))
          return fail("bad Code attribute in method " + m.name);
        cls->code_name_index = attr_name;
        m.code_attr_pos = attr_pos;
        // Fourteen bytes precede the first instruction: name 2, length 4, max_stack 2, max_locals
        // 2 and code_length 4. An attribute at offset 100 has its code at 114.
        m.code_pos = attr_pos + 14;
      }
      // The Code check used a cursor of its own, so this one is still at the start of the body,
      // whatever the attribute's name.
      c.skip(len);
    }
    m.info_end = c.pos;
    cls->methods.push_back(std::move(m));
  }
  if (c.bad) return fail("truncated methods");
  cls->attributes_pos = c.pos;
  uint16_t attrs = c.u2();
  for (uint16_t k = 0; k < attrs && !c.bad; ++k) {
    c.skip(2);
    c.skip(c.u4());
  }
  if (c.bad) return fail("truncated class attributes");
  read_result r;
  r.status = read_status::ok;
  r.record = std::move(cls);
  return r;
}

}  // namespace tarvo::classweave
