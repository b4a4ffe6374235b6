// StackMapTable decoding and encoding. Stateless: safe from any thread.
#include "stack_map.h"

namespace tarvo::classweave {

// Turns StackMapTable bytes into full frames and back, so that a caller can move frames to new
// offsets in between. The compressed forms state only differences, so decode_stack_map needs the
// locals at method entry, which initial_locals builds from the descriptor, and carries them from
// frame to frame. encode_stack_map writes each frame in full and needs no such start. Object types
// built from a descriptor have a name but index 0, and the encoder asks class_index for their pool
// index.
std::optional<std::vector<verification_type>> initial_locals(std::string_view d, bool is_static,
                                                             bool is_constructor,
                                                             uint16_t this_class,
                                                             bool this_is_object) {
  std::vector<verification_type> v;
  if (!is_static) {
    if (is_constructor && !this_is_object) v.push_back({vt_uninitialized_this, 0, {}});
    else v.push_back({vt_object, this_class, {}});
  }
  if (d.empty() || d[0] != '(') return std::nullopt;
  size_t i = 1;
  while (i < d.size() && d[i] != ')') {
    char c = d[i];
    if (c == 'J') { v.push_back({vt_long, 0, {}}); ++i; }
    else if (c == 'D') { v.push_back({vt_double, 0, {}}); ++i; }
    else if (c == 'F') { v.push_back({vt_float, 0, {}}); ++i; }
    else if (c == 'B' || c == 'C' || c == 'I' || c == 'S' || c == 'Z') {
      v.push_back({vt_integer, 0, {}});
      ++i;
    } else if (c == 'L' || c == '[') {
      // s stays at the first character of the type: "[[I" is kept whole, while in "(LA;)V" s = 1
      // and i ends at 4, which leaves the name "A".
      size_t s = i;
      while (i < d.size() && d[i] == '[') ++i;
      if (i >= d.size()) return std::nullopt;
      if (d[i] == 'L') {
        size_t e = d.find(';', i);
        if (e == std::string_view::npos) return std::nullopt;
        i = e + 1;
      } else {
        ++i;
      }
      // A class is named without L...; an array by its descriptor.
      std::string name = d[s] == 'L' ? std::string(d.substr(s + 1, i - s - 2))
                                     : std::string(d.substr(s, i - s));
      v.push_back({vt_object, 0, std::move(name)});
    } else {
      return std::nullopt;
    }
  }
  // Running off the end means the closing parenthesis is missing; the return type after it is not
  // read.
  if (i >= d.size()) return std::nullopt;
  return v;
}

size_t slot_count(const std::vector<verification_type>& locals) {
  size_t n = 0;
  for (const auto& t : locals) n += (t.tag == vt_long || t.tag == vt_double) ? 2 : 1;
  return n;
}

namespace {

// Big-endian cursor whose failure is sticky: a read past the end sets bad, returns 0 and leaves
// pos alone, so a caller can test bad once after several reads.
struct reader {
  const uint8_t* p;
  size_t len;
  size_t pos = 0;
  bool bad = false;
  uint8_t u1() {
    if (pos + 1 > len) { bad = true; return 0; }
    return p[pos++];
  }
  uint16_t u2() {
    if (pos + 2 > len) { bad = true; return 0; }
    uint16_t v = uint16_t(p[pos] << 8 | p[pos + 1]);
    pos += 2;
    return v;
  }
  verification_type vtype() {
    verification_type t;
    t.tag = u1();
    if (t.tag == vt_object || t.tag == vt_uninitialized) t.data = u2();
    else if (t.tag > vt_uninitialized) bad = true;
    return t;
  }
};

void put2(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

}  // namespace

std::optional<std::vector<stack_frame>> decode_stack_map(const uint8_t* body, size_t len,
                                                         std::vector<verification_type> locals,
                                                         uint32_t code_length) {
  reader r{body, len};
  uint16_t count = r.u2();
  std::vector<stack_frame> frames;
  int64_t offset = -1;
  for (uint16_t i = 0; i < count && !r.bad; ++i) {
    uint8_t type = r.u1();
    uint32_t delta = 0;
    std::vector<verification_type> stack;
    if (type < 64) {
      delta = type;
    } else if (type < 128) {
      delta = type - 64u;
      stack.push_back(r.vtype());
    } else if (type < 247) {
      return std::nullopt;  // reserved frame types
    } else if (type == 247) {
      delta = r.u2();
      stack.push_back(r.vtype());
    } else if (type <= 250) {
      delta = r.u2();
      // Types 248 to 250 drop 3 to 1 entries from the end; a long or double goes as one entry.
      size_t chop = 251u - type;
      if (chop > locals.size()) return std::nullopt;
      locals.resize(locals.size() - chop);
    } else if (type == 251) {
      delta = r.u2();
    } else if (type <= 254) {
      delta = r.u2();
      for (int k = 0; k < type - 251; ++k) locals.push_back(r.vtype());
    } else {
      delta = r.u2();
      uint16_t nl = r.u2();
      locals.clear();
      for (uint16_t k = 0; k < nl && !r.bad; ++k) locals.push_back(r.vtype());
      uint16_t ns = r.u2();
      for (uint16_t k = 0; k < ns && !r.bad; ++k) stack.push_back(r.vtype());
    }
    if (r.bad) return std::nullopt;
    // The first delta is the offset itself, later ones count from just after the previous frame:
    // deltas 5 and 3 give offsets 5 and 9, so two frames cannot share an offset.
    offset = offset < 0 ? int64_t(delta) : offset + delta + 1;
    if (offset >= int64_t(code_length)) return std::nullopt;
    // locals is copied because the next frame may build on it; the stack belongs to this frame
    // alone.
    frames.push_back({uint32_t(offset), locals, std::move(stack)});
  }
  if (r.bad || r.pos != len) return std::nullopt;
  return frames;
}

std::vector<uint8_t> encode_stack_map(
    const std::vector<stack_frame>& frames,
    const std::function<uint16_t(std::string_view)>& class_index) {
  std::vector<uint8_t> out;
  put2(out, uint16_t(frames.size()));
  auto put_type = [&](const verification_type& t) {
    out.push_back(t.tag);
    if (t.tag == vt_object) put2(out, t.data != 0 ? t.data : class_index(t.name));
    else if (t.tag == vt_uninitialized) put2(out, t.data);
  };
  int64_t prev = -1;
  for (const stack_frame& f : frames) {
    out.push_back(255);
    // Undoes the decoder's step: offsets 5 and 9 are written as 5 and 3. Equal offsets would give
    // -1, stored as 65535, hence the need for strictly increasing order.
    put2(out, uint16_t(prev < 0 ? f.offset : f.offset - prev - 1));
    prev = f.offset;
    put2(out, uint16_t(f.locals.size()));
    for (const auto& t : f.locals) put_type(t);
    put2(out, uint16_t(f.stack.size()));
    for (const auto& t : f.stack) put_type(t);
  }
  return out;
}

}  // namespace tarvo::classweave
