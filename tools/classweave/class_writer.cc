// Rewritten class-file assembly. Single-threaded, like the model it reads.
#include "class_writer.h"

#include <algorithm>
#include <optional>

#include "bytecode.h"
#include "class_weaver.h"
#include "stack_map.h"

namespace tarvo::classweave {
namespace {

// Assembles the new bytes of one class. build appends constants behind the original pool and
// records their indexes in refs_, then writes the methods, where write_code runs a method_rewriter
// over a body and moves its exception table, debug tables and frames to the new offsets; last it
// joins header, pool and copied remainder. The order matters: refs_ must be filled before a body
// is rewritten, and added_ can still grow while methods are written, so the pool is emitted after
// them. Original pool indexes stay as they were, which lets interfaces, fields and class
// attributes be copied byte for byte.
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
void put1(std::vector<uint8_t>& o, int v) { o.push_back(uint8_t(v)); }
void put2(std::vector<uint8_t>& o, uint32_t v) { o.push_back(uint8_t(v >> 8)); o.push_back(uint8_t(v)); }
void put4(std::vector<uint8_t>& o, uint32_t v) { put2(o, v >> 16); put2(o, v & 0xFFFF); }
void set4(std::vector<uint8_t>& o, size_t at, uint32_t v) {
  o[at] = uint8_t(v >> 24); o[at + 1] = uint8_t(v >> 16); o[at + 2] = uint8_t(v >> 8); o[at + 3] = uint8_t(v);
}

// Turns a field descriptor into a frame type. "Ljava/lang/String;" loses its first and last
// character, while an array such as "[I" keeps the full descriptor, because that is how a Class
// entry names an array. Object types leave the index at 0 and carry a name, which the callback
// given to encode_stack_map resolves through class_index.
verification_type value_type(std::string_view t) {
  if (t.empty()) return {};
  switch (t[0]) {
    case 'J': return {vt_long, 0, {}};
    case 'D': return {vt_double, 0, {}};
    case 'F': return {vt_float, 0, {}};
    case 'L': return {vt_object, 0, std::string(t.substr(1, t.size() - 2))};
    case '[': return {vt_object, 0, std::string(t)};
    default: return {vt_integer, 0, {}};
  }
}

}  // namespace

// A new entry is numbered from the end of the original pool: with c_.pool.size() at 30 and two
// entries added, the next index is 32. On overflow the result is 0 and callers go on with it;
// overflow_ stays set, and build checks it after the last entry.
uint16_t class_writer::add(new_entry e) {
  size_t index = c_.pool.size() + added_.size();
  if (index > 0xFFFF) {
    overflow_ = true;
    return 0;
  }
  added_.push_back(std::move(e));
  return uint16_t(index);
}

// Searches the original pool, then added_, and appends when neither holds the text. The plain
// utf8() helper appends without a search, so a string may end up in the pool twice, which the
// class-file format permits.
uint16_t class_writer::utf8_index(std::string_view s) {
  for (size_t i = 1; i < c_.pool.size(); ++i)
    if (c_.pool[i].tag == tag_utf8 && c_.pool[i].text == s) return uint16_t(i);
  for (size_t i = 0; i < added_.size(); ++i)
    if (added_[i].tag == tag_utf8 && added_[i].text == s) return uint16_t(c_.pool.size() + i);
  return utf8(s);
}

uint16_t class_writer::class_index(std::string_view name) {
  for (size_t i = 1; i < c_.pool.size(); ++i)
    if (c_.pool[i].tag == tag_class && c_.class_name(uint16_t(i)) == name) return uint16_t(i);
  for (size_t i = 0; i < added_.size(); ++i) {
    const new_entry& e = added_[i];
    if (e.tag != tag_class) continue;
    // The name index of an added Class entry may point into either half of the pool: with 30
    // original entries, 12 is an original one and 32 means added_[2].
    size_t n = e.a;
    std::string_view text = n < c_.pool.size() ? c_.utf8(uint16_t(n))
                                               : std::string_view(added_[n - c_.pool.size()].text);
    if (text == name) return uint16_t(c_.pool.size() + i);
  }
  return klass(utf8_index(name));
}

// out is first touched after the methods have been written and the pool checked, so a false return
// leaves its old contents alone. added_ and refs_ do change on the way, and a second call on the
// same writer would add its entries again.
bool class_writer::build(std::vector<uint8_t>& out, std::string& error) {
  class_record* root = c_.root;
  // 1, 2: the metaobject field's name and type, the runtime class and its daemons.
  uint16_t mo_name = utf8("metaobject");
  uint16_t mo_type = utf8(w_.mo_type_);
  uint16_t mo_nat = nat(mo_name, mo_type);
  uint16_t mo_cls = klass(utf8(w_.mo_class_));
  uint16_t pre_name = utf8("preDaemon"), pre_desc = utf8("(Ljava/lang/Object;I)V");
  refs_.pre_daemon = ref(tag_methodref, mo_cls, nat(pre_name, pre_desc));
  uint16_t post_name = utf8("postDaemon"), post_desc = utf8("(Ljava/lang/Object;IZ)V");
  refs_.post_daemon = ref(tag_methodref, mo_cls, nat(post_name, post_desc));

  // 3: the class's own metaobject field and the added constructor.
  uint16_t super_index = c_.super_class;
  uint16_t super_ctor = 0, super_noarg = 0;
  bool add_ctor = false;
  if (root != nullptr) {
    uint16_t init_name = utf8("<init>");
    uint16_t ctor_desc = utf8(w_.ctor_desc_);
    uint16_t root_cls = c_.this_class;
    if (root != &c_) {
      root_cls = klass(utf8(root->name));
      // A reparented class gets the class in last_root_ as its superclass. The redirect is the
      // target method_rewriter uses where its constructors call java/lang/Object's <init>.
      if (c_.reparented) {
        super_index = klass(utf8(w_.last_root_->name));
        uint16_t noarg = utf8("()V");
        refs_.object_init_redirect = ref(tag_methodref, super_index, nat(init_name, noarg));
      }
    }
    refs_.mo_field = ref(tag_fieldref, root_cls, mo_nat);
    refs_.mo_field_of_root[root] = refs_.mo_field;
    if (c_.code_name_index == 0) c_.code_name_index = utf8("Code");
    uint16_t ctor_nat = nat(init_name, ctor_desc);
    if (super_index == 0) super_index = klass(utf8("java/lang/Object"));
    super_ctor = ref(tag_methodref, super_index, ctor_nat);
    // A root's superclass is not controlled and has no metaobject constructor: the root's
    // added constructor calls the superclass's no-argument one and stores the metaobject.
    if (root == &c_) super_noarg = ref(tag_methodref, super_index, nat(init_name, utf8("()V")));
    add_ctor = c_.find_own_method("<init>", w_.ctor_desc_) == nullptr;
  }
  // 4: the metaobject field of every other controlled class that this class refers to.
  for (size_t i = 1; i < c_.pool.size(); ++i) {
    const cp_entry& e = c_.pool[i];
    std::string_view owner;
    if (e.tag == tag_fieldref || e.tag == tag_methodref) owner = c_.class_name(e.a);
    else if (e.tag == tag_class) owner = c_.utf8(e.a);
    else continue;
    class_record* tc = w_.find_class(owner);
    if (tc == nullptr || tc->root == nullptr || refs_.mo_field_of_root.count(tc->root)) continue;
    uint16_t rc = klass(utf8(tc->root->name));
    refs_.mo_field_of_root[tc->root] = ref(tag_fieldref, rc, mo_nat);
  }

  // Methods first: their frames may need more constants, which go before the marker.
  std::vector<uint8_t> methods;
  uint16_t method_count = be16(c_.bytes.data() + c_.methods_pos);
  put2(methods, uint32_t(method_count) + (add_ctor ? 1 : 0));
  if (add_ctor) {
    std::vector<uint8_t> body;
    put1(body, op::aload_0);
    if (super_noarg != 0) {
      put1(body, op::invokespecial); put2(body, super_noarg);
      put1(body, op::aload_0); put1(body, 0x2b);  // aload_1
      put1(body, op::putfield); put2(body, refs_.mo_field);
    } else {
      put1(body, 0x2b);  // aload_1
      put1(body, op::invokespecial); put2(body, super_ctor);
    }
    put1(body, op::return_void);
    put2(methods, acc_public);
    put2(methods, utf8_index("<init>"));
    put2(methods, utf8_index(w_.ctor_desc_));
    put2(methods, 1);
    put2(methods, c_.code_name_index);
    // The 12 bytes are max_stack, max_locals, code length and the two zero counts (2 + 2 + 4 + 2 +
    // 2). A root's 10-byte body gives 22, the 6-byte body of a class below a root gives 18.
    put4(methods, uint32_t(12 + body.size()));
    put2(methods, 2);  // max_stack
    put2(methods, 2);  // max_locals
    put4(methods, uint32_t(body.size()));
    methods.insert(methods.end(), body.begin(), body.end());
    put2(methods, 0);  // exception table
    put2(methods, 0);  // attributes
  }
  for (method_record& m : c_.methods) {
    const uint8_t* p = c_.bytes.data() + m.info_pos;
    // Access flags, name, descriptor and attribute count are carried over: write_code replaces the
    // Code attribute one for one, so the count still holds.
    methods.insert(methods.end(), p, p + 8);
    uint16_t attrs = be16(p + 6);
    size_t at = m.info_pos + 8;
    for (uint16_t k = 0; k < attrs; ++k) {
      uint32_t len = be32(c_.bytes.data() + at + 2);
      if (at == m.code_attr_pos) {
        if (!write_code(m, methods, error)) return false;
      } else {
        methods.insert(methods.end(), c_.bytes.data() + at, c_.bytes.data() + at + 6 + len);
      }
      at += 6 + size_t(len);
    }
  }
  utf8(generator_marker);
  if (overflow_) {
    error = "the constant pool would exceed 65535 entries";
    return false;
  }

  const uint8_t* b = c_.bytes.data();
  out.clear();
  out.insert(out.end(), b, b + 8);
  put2(out, uint32_t(c_.pool.size() + added_.size()));
  out.insert(out.end(), b + 10, b + c_.cp_end);
  for (const new_entry& e : added_) {
    put1(out, e.tag);
    switch (e.tag) {
      case tag_utf8:
        put2(out, uint32_t(e.text.size()));
        out.insert(out.end(), e.text.begin(), e.text.end());
        break;
      case tag_class: put2(out, e.a); break;
      default: put2(out, e.a); put2(out, e.b); break;
    }
  }
  put2(out, w_.make_public_ ? (c_.access | acc_public) : c_.access);
  put2(out, c_.this_class);
  put2(out, super_index);
  // access_pos + 6 steps over the access flags, this_class and super_class just written.
  out.insert(out.end(), b + c_.access_pos + 6, b + c_.methods_pos);  // interfaces, fields
  out.insert(out.end(), methods.begin(), methods.end());
  out.insert(out.end(), b + c_.attributes_pos, b + c_.bytes.size());
  return true;
}

// The body is rewritten first, because its map from old to new offsets is what the tables after it
// are translated with. The attribute length and the count of inner attributes are written as zeros
// and patched at the end. On failure o is left half written, and build discards it.
bool class_writer::write_code(method_record& m, std::vector<uint8_t>& o, std::string& error) {
  const uint8_t* a = c_.bytes.data() + m.code_attr_pos;
  method_rewriter rw(w_, c_, m, false, refs_);
  body_result r;
  if (!rw.run(r, error)) return false;
  const uint32_t old_len = m.code_length;
  const uint32_t new_len = uint32_t(r.code.size());
  // An old offset has no counterpart when it lies past the end or inside an instruction. old_len
  // itself is valid, since exclusive range ends may equal it.
  auto mapped = [&](uint32_t off) -> std::optional<uint32_t> {
    if (off > old_len || r.map[off] == body_result::no_offset) return std::nullopt;
    return r.map[off];
  };
  uint32_t max_stack = be16(a + 6) + uint32_t(r.extra_stack);
  // One more slot for the flag local, whose index is the old max_locals: 3 locals become 4, with
  // the flag in slot 3.
  uint32_t max_locals = be16(a + 8) + 1u;
  if (max_locals > 0xFFFF) {
    error = "method " + m.name + " has too many local variables";
    return false;
  }
  size_t start = o.size();
  put2(o, c_.code_name_index);
  put4(o, 0);  // length, set below
  put2(o, std::min<uint32_t>(max_stack, 0xFFFF));
  put2(o, max_locals);
  put4(o, new_len);
  o.insert(o.end(), r.code.begin(), r.code.end());

  const uint8_t* exc = a + 14 + old_len;
  uint16_t handlers = be16(exc);
  std::vector<uint8_t> table;
  uint16_t kept = 0;
  for (uint16_t i = 0; i < handlers; ++i) {
    const uint8_t* h = exc + 2 + 8 * i;
    auto s = mapped(be16(h)), e = mapped(be16(h + 2)), t = mapped(be16(h + 4));
    if (!s || !e || !t || be16(h) >= be16(h + 2)) {
      error = "bad exception table in method " + m.name;
      return false;
    }
    if (*s >= *e) continue;  // the range held only removed marker calls
    put2(table, *s); put2(table, *e); put2(table, *t); put2(table, be16(h + 6));
    ++kept;
  }
  // The catch-all goes last because the JVM takes the first matching entry, so the method's own
  // handlers keep priority. The range ends before the epilogue, so an exception thrown by the
  // postDaemon call there does not lead to a second call.
  if (r.has_handler) {
    put2(table, r.prologue_end); put2(table, r.epilogue_start); put2(table, r.handler); put2(table, 0);
    ++kept;
  }
  put2(o, kept);
  o.insert(o.end(), table.begin(), table.end());

  const bool instrumented_body = rw.instrumented() && !m.is_constructor;
  const uint16_t flag = rw.flag_local();
  const uint8_t* at = exc + 2 + 8 * handlers;
  uint16_t attrs = be16(at);
  at += 2;
  size_t count_pos = o.size();
  put2(o, 0);
  uint16_t out_attrs = 0;
  bool had_frames = false;

  // Frames at the new offsets, and the frames the epilogue and handler need.
  auto frames_for = [&](const std::vector<stack_frame>& old, std::vector<uint8_t>& body) -> bool {
    std::map<uint32_t, stack_frame> frames;
    auto fix_types = [&](std::vector<verification_type>& v, bool stack) -> bool {
      std::vector<verification_type> res;
      std::vector<uint16_t> doubled;
      for (verification_type t : v) {
        bool site = false;
        // An uninitialized type names the offset of its new instruction. With a controlled new
        // moved from 4 to 15, a stack holding two entries for 4 gets three entries for 15,
        // matching the inserted dup; locals are renumbered but not doubled.
        if (t.tag == vt_uninitialized) {
          auto nt = mapped(t.data);
          if (!nt) return false;
          for (uint32_t s : r.new_sites) site |= s == t.data;
          t.data = uint16_t(*nt);
        }
        res.push_back(t);
        if (stack && site && std::find(doubled.begin(), doubled.end(), t.data) == doubled.end()) {
          res.push_back(t);  // the dup added after the new
          doubled.push_back(t.data);
        }
      }
      v = std::move(res);
      return true;
    };
    for (stack_frame f : old) {
      auto off = mapped(f.offset);
      if (!off || !fix_types(f.locals, false) || !fix_types(f.stack, true)) return false;
      f.offset = *off;
      // The prologue stores the flag before the first original instruction, so these frames must
      // show it as an int or the exit code could not load it. With the flag in slot 5 and locals
      // filling 3 slots, two filler entries come first.
      if (instrumented_body) {
        size_t slots = slot_count(f.locals);
        if (slots > flag) return false;
        f.locals.resize(f.locals.size() + (flag - slots));
        f.locals.push_back({vt_integer, 0, {}});
      }
      // Two old frames can land on one new offset when a marker call between them was dropped;
      // emplace keeps the first.
      frames.emplace(f.offset, std::move(f));
    }
    // The paths that lead to the exit code may disagree about other locals, so these frames
    // promise just this and the flag.
    std::vector<verification_type> exit_locals{{vt_object, c_.this_class, {}}};
    if (instrumented_body) {
      exit_locals.resize(flag);
      exit_locals.push_back({vt_integer, 0, {}});
    }
    if (r.epilogue_frame) {
      stack_frame f{r.epilogue_start, exit_locals, {}};
      std::string_view rt = result_type(m.descriptor);
      if (!rt.empty() && rt[0] != 'V') f.stack.push_back(value_type(rt));
      // Assignment, not emplace: an old frame on the dropped last return maps to this same offset,
      // and its fuller locals need not hold for the other returns that jump here.
      frames[f.offset] = std::move(f);
    }
    if (r.has_handler) {
      frames[r.handler] = stack_frame{r.handler, exit_locals, {{vt_object, 0, "java/lang/Throwable"}}};
    }
    std::vector<stack_frame> list;
    for (auto& [off, f] : frames) list.push_back(std::move(f));
    body = encode_stack_map(list, [&](std::string_view n) { return class_index(n); });
    return true;
  };
  auto initial = [&] {
    return initial_locals(m.descriptor, m.is_static, m.is_constructor, c_.this_class,
                          c_.name == "java/lang/Object");
  };

  for (uint16_t k = 0; k < attrs; ++k) {
    uint16_t name_index = be16(at);
    uint32_t len = be32(at + 2);
    std::string_view name = c_.utf8(name_index);
    const uint8_t* body = at + 6;
    std::vector<uint8_t> nb;
    if (name == "LineNumberTable" && len >= 2 && len == 2 + 4u * be16(body)) {
      uint16_t n = be16(body);
      put2(nb, n);
      for (uint16_t i = 0; i < n; ++i) {
        auto pc = mapped(be16(body + 2 + 4 * i));
        put2(nb, pc.value_or(0));
        put2(nb, be16(body + 4 + 4 * i));
      }
    } else if ((name == "LocalVariableTable" || name == "LocalVariableTypeTable") && len >= 2 &&
               len == 2 + 10u * be16(body)) {
      uint16_t n = be16(body);
      std::vector<uint8_t> entries;
      uint16_t good = 0;
      for (uint16_t i = 0; i < n; ++i) {
        const uint8_t* e = body + 2 + 10 * i;
        uint32_t s = be16(e), end = s + be16(e + 2);
        // A variable live from offset 0 also covers the prologue, although mapped(0) lies behind
        // it, and one live to the old end covers the added exit code. With old_len 20 and new_len
        // 60, the range 0 to 20 becomes 0 to 60.
        auto ns = s == 0 ? std::optional<uint32_t>(0) : mapped(s);
        auto ne = end == old_len ? std::optional<uint32_t>(new_len) : mapped(end);
        if (!ns || !ne || *ne < *ns) continue;  // debug information only: drop a bad entry
        put2(entries, *ns);
        put2(entries, *ne - *ns);
        entries.insert(entries.end(), e + 4, e + 10);
        ++good;
      }
      put2(nb, good);
      nb.insert(nb.end(), entries.begin(), entries.end());
    } else if (name == "StackMapTable") {
      had_frames = true;
      auto init = initial();
      std::optional<std::vector<stack_frame>> old;
      // Frames are decoded against the method's implicit first frame, which follows from its
      // descriptor and is not stored in the table.
      if (init) old = decode_stack_map(body, len, *init, old_len);
      if (!old || !frames_for(*old, nb)) {
        error = "bad stack map frames in method " + m.name;
        return false;
      }
    } else {
      nb.assign(body, body + len);
    }
    put2(o, name_index);
    put4(o, uint32_t(nb.size()));
    o.insert(o.end(), nb.begin(), nb.end());
    ++out_attrs;
    at += 6 + size_t(len);
  }
  // From version 51 on the verifier needs frames at the new branch targets.
  if (!had_frames && c_.major_version >= 51 && (r.epilogue_frame || r.has_handler)) {
    // Without old frames, the list holds just those for the epilogue and the handler.
    std::vector<uint8_t> nb;
    if (!frames_for({}, nb)) {
      error = "bad stack map frames in method " + m.name;
      return false;
    }
    put2(o, utf8_index("StackMapTable"));
    put4(o, uint32_t(nb.size()));
    o.insert(o.end(), nb.begin(), nb.end());
    ++out_attrs;
  }
  o[count_pos] = uint8_t(out_attrs >> 8);
  o[count_pos + 1] = uint8_t(out_attrs);
  // The stored length leaves out the 6 bytes of the name index and the length field itself.
  set4(o, start + 2, uint32_t(o.size() - start - 6));
  return true;
}

}  // namespace tarvo::classweave
