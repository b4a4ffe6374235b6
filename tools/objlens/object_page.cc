// Object page rendering (see object_page.h). The walk keeps two bounded cursors over the
// record: references at its start, everything else after them.
#include "tools/objlens/object_page.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace tarvo::objlens {

// Renders one stored object as an HTML table by walking its class descriptor and its record side
// by side. render_object_page checks the descriptor and runs a renderer, whose layout() must place
// the cursors before level() and entry() call each other down through nested structures. Reading
// an item moves a cursor, so fields must be visited in descriptor order. A walk_failure thrown at
// any depth drops the partly built page and leaves just a message.
void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
}

std::string escaped(std::string_view text) {
  std::string out;
  append_escaped(out, text);
  return out;
}

std::string message_page(std::string_view message) {
  std::string page = content_type;
  page += doctype;
  page += "<HTML><HEAD><TITLE>Database browser message</TITLE></HEAD><BODY><H1><FONT "
          "COLOR=\"#FF0000\">";
  append_escaped(page, message);
  page += "</FONT></H1></BODY></HTML>";
  return page;
}

namespace {

// Printable in the C locale; 0 is not.
bool printable(unsigned c) { return c >= 0x20 && c < 0x7F; }

// Short results come from the stack buffer; otherwise the length from the first pass sizes a
// second one. A double of 1e300 printed with %f needs 308 characters, so the second pass is really
// used. The extra byte holds snprintf's terminator and is cut off again.
template <typename... A>
std::string format(const char* f, A... args) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, f, args...);
  if (n < 0) return {};
  if (std::size_t(n) < sizeof buf) return std::string(buf, std::size_t(n));
  std::string s(std::size_t(n) + 1, '\0');
  std::snprintf(s.data(), s.size(), f, args...);
  s.resize(std::size_t(n));
  return s;
}

// Thrown inside the walk to end it with a message page.
struct walk_failure {
  const char* message;
};

class renderer {
 public:
  renderer(const link_base& links, const dbs_class_descriptor& desc, const std::uint8_t* data,
           std::size_t size)
      : links_(links), desc_(desc), data_(data), size_(size) {}

  void run(std::uint16_t sid, std::uint32_t opid) {
    layout();
    std::string name = desc_.name();
    out_ = content_type;
    out_ += doctype;
    out_ += "<HTML><HEAD><TITLE>Object \"";
    append_escaped(out_, name);
    out_ += format("\" %x:%x</TITLE></HEAD><BODY><H2><P ALIGN=\"CENTER\">", unsigned(sid),
                   unsigned(opid));
    append_escaped(out_, name);
    out_ += format(" %x:%x</P></H2><P>", unsigned(sid), unsigned(opid));
    out_ += "<TABLE BORDER ALIGN=\"CENTER\"><TR BGCOLOR=\"#A0A0A0\"><TH>Component</TH>"
            "<TH>Value</TH></TR>";
    if (!desc_.fields.empty()) level(0, desc_.fields.size(), std::string(), 0);
    out_ += "</TABLE></BODY></HTML>";
  }

  std::string& text() { return out_; }

 private:
  // Checks the sizes of the record against the descriptor and places the two cursors.
  void layout() {
    bool varying_entry = false;
    for (const dbs_field_entry& e : desc_.fields) varying_entry |= e.n_items == 0;
    if (varying_entry && desc_.varying_size == 0) throw walk_failure{msg_bad_descriptor};
    if (size_ < desc_.fixed_size) throw walk_failure{msg_bad_object};
    std::uint64_t refs = desc_.n_fixed_refs;
    if (desc_.varying_size != 0) {
      // With a fixed_size of 12, a varying_size of 4 and a 30-byte record this gives 4 elements;
      // the 2 bytes left over are ignored. The size check above keeps the subtraction from
      // wrapping.
      n_varying_ = (size_ - desc_.fixed_size) / desc_.varying_size;
      refs += std::uint64_t(n_varying_) * desc_.n_varying_refs;
    }
    // Passing this check means ref_end_ is at most size_, which take() relies on for its own
    // subtraction.
    if (refs > size_ / reference_size) throw walk_failure{msg_bad_object};
    ref_end_ = std::size_t(refs) * reference_size;
    data_pos_ = ref_end_;
  }

  // Entries [first, end) of one level, linked by their next indices.
  void level(std::size_t first, std::size_t end, const std::string& prefix, int depth) {
    // Bounds the recursion with entry(), and so the stack used, whatever the descriptor says.
    if (depth > nesting_limit) throw walk_failure{msg_bad_descriptor};
    std::size_t i = first;
    while (i < end) {
      count_item();  // entries of no items cost time too
      const dbs_field_entry& e = desc_.fields[i];
      std::string label = prefix;
      add_label(label, desc_.field_name(i));
      // An entry's children lie between it and its next sibling, or up to the end of the level
      // when next is 0. The check below keeps nested levels within desc_.fields.
      std::size_t children_end = e.next != 0 ? e.next : end;
      if (children_end > end) throw walk_failure{msg_bad_descriptor};
      entry(i, children_end, label, depth);
      if (e.next == 0) break;
      i = e.next;
    }
  }

  static void add_label(std::string& label, std::string_view part) {
    // A label of 510 characters given ".name" keeps only ".n" of it; a full one gets nothing more.
    std::size_t room = label.size() < label_limit ? label_limit - label.size() : 0;
    label.append(part.substr(0, room));
  }

  void entry(std::size_t index, std::size_t children_end, const std::string& label, int depth) {
    const dbs_field_entry& e = desc_.fields[index];
    // n_items 0 marks an array in the varying part, whose length comes from the record size and
    // may be 0.
    const std::uint32_t n = e.n_items == 0 ? n_varying_ : e.n_items;
    const bool integer = e.type == fld_signed_integer || e.type == fld_unsigned_integer;
    // Tried first: when characters() declines, it has put the cursor back, and the loop below
    // shows the bytes as numbers.
    if (integer && e.size == 1 && characters(label, n)) return;
    if (e.type == fld_structure) {
      // Each element walks the same child entries again; only the cursors move on, so element 1
      // reads the values stored after those of element 0.
      for (std::uint32_t i = 0; i < n; i++) {
        count_item();
        std::string item = n >= 2 ? indexed(label, i) : label;
        add_label(item, ".");
        level(index + 1, children_end, item, depth + 1);
      }
      return;
    }
    // Strings, reals and raw bytes leave key at 0, so folding them would make every item look
    // equal.
    const bool runs = e.type == fld_reference || (integer && e.size <= 4);
    bool in_run = false;
    std::uint64_t previous = 0;
    for (std::uint32_t i = 0; i < n; i++) {
      count_item();
      std::uint64_t key = 0;
      // Called even for items that end up folded, because it moves the cursor past the value.
      std::string value = item_value(e, key);
      // Values 5, 5, 5, 7 give the rows [0] 5, a row of dots, and [3] 7.
      if (runs && i > 0 && key == previous) {
        in_run = true;
        continue;
      }
      if (in_run) out_ += "<TR><TD>...</TD><TD>...</TD></TR>";
      in_run = false;
      previous = key;
      row(n >= 2 ? indexed(label, i) : label, value);
    }
    // A run that reaches the end has no later row to show its extent, so the last index is named:
    // 7, 5, 5 gives [0] 7, [1] 5 and [2] with dots.
    if (in_run) {
      out_ += "<TR><TD>";
      append_escaped(out_, label);
      out_ += format("[%u]", unsigned(n - 1));
      out_ += "</TD><TD>...</TD></TR>";
    }
  }

  // A 1-byte integer field whose bytes are all 0 or printable, shown as characters. False
  // (nothing consumed) when some byte is not.
  bool characters(const std::string& label, std::uint32_t n) {
    const std::uint8_t* p = take(n);
    for (std::uint32_t i = 0; i < n; i++) {
      if (p[i] != 0 && !printable(p[i])) {
        data_pos_ -= n;
        return false;
      }
    }
    count_item();
    std::string value;
    if (n == 1) {
      if (p[0] == 0) {
        value = "0";
      } else {
        value = "'";
        append_escaped(value, std::string_view(reinterpret_cast<const char*>(p), 1));
        value += format("'(%X)", unsigned(p[0]));
      }
    } else {
      // The text ends at the first zero byte and later bytes are not shown: A, b, 0, c gives "Ab".
      // Without a zero all n bytes are used.
      const void* zero = std::memchr(p, 0, n);
      std::size_t len = zero != nullptr ? std::size_t(static_cast<const std::uint8_t*>(zero) - p) : n;
      value = "\"";
      append_escaped(value, std::string_view(reinterpret_cast<const char*>(p), len));
      value += "\"";
    }
    row(label, value);
    return true;
  }

  // The HTML of one item; key identifies its value for the runs of equal values.
  std::string item_value(const dbs_field_entry& e, std::uint64_t& key) {
    switch (e.type) {
      case fld_reference: {
        if (ref_pos_ + reference_size > ref_end_) throw walk_failure{msg_bad_object};
        const std::uint8_t* p = data_ + ref_pos_;
        ref_pos_ += reference_size;
        unsigned sid = unsigned(p[0]) << 8 | p[1];
        std::uint32_t opid = std::uint32_t(p[2]) << 24 | std::uint32_t(p[3]) << 16 |
                             std::uint32_t(p[4]) << 8 | p[5];
        key = std::uint64_t(sid) << 32 | opid;
        if (opid == 0) return "NIL";
        std::string a = "<A HREF=\"http://";
        append_escaped(a, links_.host);
        append_escaped(a, links_.script);
        // Hexadecimal SID:OPID@NAME is a form parse_query_string accepts, so following the link
        // requests that object.
        a += format("?%x:%x@", sid, unsigned(opid));
        append_escaped(a, links_.database);
        a += format("\">%x:%x</A>", sid, unsigned(opid));
        return a;
      }
      case fld_signed_integer:
      case fld_unsigned_integer: {
        if (e.size != 1 && e.size != 2 && e.size != 4 && e.size != 8) {
          throw walk_failure{msg_bad_descriptor};
        }
        std::uint64_t v = big_endian(take(e.size), e.size);
        key = v;
        if (e.type == fld_signed_integer) {
          unsigned bits = e.size * 8;
          // Moving the value's top bit up to bit 63 and shifting back copies the sign downwards:
          // the 2 bytes FF FE become -2.
          std::int64_t s = bits == 64 ? std::int64_t(v)
                                      : std::int64_t(v << (64 - bits)) >> (64 - bits);
          if (e.size == 8) return format("%" PRId64, s);
          return format("%d", int(s));
        }
        if (e.size == 8) return format("%" PRIx64, v);
        return format("0x%x", unsigned(v));
      }
      case fld_real: {
        if (e.size == 4) {
          std::uint32_t bits = std::uint32_t(big_endian(take(4), 4));
          float f;
          std::memcpy(&f, &bits, 4);
          return format("%f", double(f));
        }
        if (e.size != 8) throw walk_failure{msg_bad_descriptor};
        std::uint64_t bits = big_endian(take(8), 8);
        double d;
        std::memcpy(&d, &bits, 8);
        return format("%f", d);
      }
      case fld_string: return string_value();
      case fld_raw_binary: return raw_value();
      default: throw walk_failure{msg_bad_descriptor};
    }
  }

  std::string string_value() {
    std::uint32_t count = std::uint32_t(big_endian(take(2), 2));
    // A count of FFFF stands for a null string with no characters after it, so nothing more is
    // taken.
    if (count == 0xFFFF) return "null";
    const std::uint8_t* p = take(std::size_t(count) * 2);
    std::string s = "\"";
    for (std::uint32_t i = 0; i < count; i++) {
      unsigned c = unsigned(p[2 * i]) << 8 | p[2 * i + 1];
      if (c >= 256 || !printable(c)) {
        s += format("\\u%04X", c);
      } else {
        char ch = char(c);
        append_escaped(s, std::string_view(&ch, 1));
      }
    }
    s += "\"";
    return s;
  }

  std::string raw_value() {
    std::uint32_t length = std::uint32_t(big_endian(take(4), 4));
    const std::uint8_t* p = take(length);
    if (length == 0) return "{}";
    std::uint32_t text = length;
    // One trailing zero counts as a terminator and does not stop the bytes from being shown as
    // text: 41 00 gives "A", but 41 00 00 gives {0x41,0x00,0x00}.
    if (p[length - 1] == 0) text--;
    bool all_printable = true;
    for (std::uint32_t i = 0; i < text && all_printable; i++) all_printable = printable(p[i]);
    if (all_printable) {
      std::string s = "\"";
      append_escaped(s, std::string_view(reinterpret_cast<const char*>(p), text));
      s += "\"";
      return s;
    }
    std::string s;
    s.reserve(std::size_t(length) * 5 + 2);
    for (std::uint32_t i = 0; i < length; i++) s += format("%c0x%02x", i == 0 ? '{' : ',', p[i]);
    s += "}";
    return s;
  }

  // n bytes at the data cursor, which moves past them.
  const std::uint8_t* take(std::size_t n) {
    // data_pos_ never exceeds size_, so the subtraction cannot wrap. Comparing with the room left
    // avoids adding a length read from the record to the position.
    if (n > size_ - data_pos_) throw walk_failure{msg_bad_object};
    const std::uint8_t* p = data_ + data_pos_;
    data_pos_ += n;
    return p;
  }

  static std::uint64_t big_endian(const std::uint8_t* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; i++) v = v << 8 | p[i];
    return v;
  }

  static std::string indexed(const std::string& label, std::uint32_t i) {
    std::string s = label;
    add_label(s, format("[%u]", unsigned(i)));
    return s;
  }

  void row(const std::string& label, const std::string& value_html) {
    out_ += "<TR><TD>";
    append_escaped(out_, label);
    out_ += "</TD><TD>";
    out_ += value_html;
    out_ += "</TD></TR>";
    if (out_.size() > page_limit) throw walk_failure{msg_too_large};
  }

  void count_item() {
    // The page size alone would not bound the work: folded runs and empty arrays add no value
    // rows, yet take time. The count is shared by all levels.
    if (++items_ > item_limit) throw walk_failure{msg_too_large};
  }

  const link_base& links_;
  const dbs_class_descriptor& desc_;
  const std::uint8_t* data_;
  const std::size_t size_;
  std::uint32_t n_varying_ = 0;
  std::size_t ref_pos_ = 0;
  std::size_t ref_end_ = 0;
  std::size_t data_pos_ = 0;
  std::uint64_t items_ = 0;
  std::string out_;
};

}  // namespace

page_result render_object_page(const link_base& links, std::uint16_t sid, std::uint32_t opid,
                               const dbs_class_descriptor& desc, const std::uint8_t* data,
                               std::size_t size) {
  page_result result;
  if (desc.validate() != descriptor_status::ok) {
    result.text = msg_bad_descriptor;
    return result;
  }
  renderer r(links, desc, data, size);
  try {
    r.run(sid, opid);
  } catch (const walk_failure& f) {
    result.text = f.message;
    return result;
  }
  result.ok = true;
  // Reached only when the whole walk succeeded, so a page cut short is not returned as ok.
  result.text = std::move(r.text());
  return result;
}

}  // namespace tarvo::objlens
