// Instruction-set tables of the JVM. Immutable data: safe from any thread.
#include "bytecode.h"

namespace tarvo::classweave {
namespace {

// Decodes JVM instructions and type descriptors one at a time: the bytes an instruction takes, the
// stack words it pops and pushes, whether it ends a basic block, and the words that arguments or a
// value need. Code is walked by adding instruction_length to the position. Where
// fixed_stack_effect returns false for a field or method instruction, argument_words and
// value_words can supply the counts from its descriptor. A long or double counts as two words
// throughout, and nothing is kept between calls.
uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Length of the fixed-size instructions (0 = not a valid opcode or variable size).
constexpr uint8_t fixed_length(uint8_t c) {
  if (c <= 0x0f) return 1;                       // nop .. dconst_1
  if (c == 0x10) return 2;                       // bipush
  if (c == 0x11) return 3;                       // sipush
  if (c == 0x12) return 2;                       // ldc
  if (c == 0x13 || c == 0x14) return 3;          // ldc_w, ldc2_w
  if (c >= 0x15 && c <= 0x19) return 2;          // xload
  if (c >= 0x1a && c <= 0x35) return 1;          // xload_n, xaload
  if (c >= 0x36 && c <= 0x3a) return 2;          // xstore
  if (c >= 0x3b && c <= 0x83) return 1;          // xstore_n .. lxor
  if (c == 0x84) return 3;                       // iinc
  if (c >= 0x85 && c <= 0x98) return 1;          // conversions, compares
  if (c >= 0x99 && c <= 0xa8) return 3;          // if*, goto, jsr
  if (c == 0xa9) return 2;                       // ret
  if (c >= 0xac && c <= 0xb1) return 1;          // returns
  if (c >= 0xb2 && c <= 0xb8) return 3;          // field and method instructions
  if (c == 0xb9 || c == 0xba) return 5;          // invokeinterface, invokedynamic
  if (c == 0xbb) return 3;                       // new
  if (c == 0xbc) return 2;                       // newarray
  if (c == 0xbd) return 3;                       // anewarray
  if (c >= 0xbe && c <= 0xbf) return 1;          // arraylength, athrow
  if (c == 0xc0 || c == 0xc1) return 3;          // checkcast, instanceof
  if (c == 0xc2 || c == 0xc3) return 1;          // monitorenter, monitorexit
  if (c == 0xc5) return 4;                       // multianewarray
  if (c == 0xc6 || c == 0xc7) return 3;          // ifnull, ifnonnull
  if (c == 0xc8 || c == 0xc9) return 5;          // goto_w, jsr_w
  // What falls through is 0xaa, 0xab and 0xc4 (the two switches and wide), which
  // instruction_length measures itself, and everything above 0xc9.
  return 0;
}

}  // namespace

// A returned length is at least 1 and ends within len, so a caller can add it to pos and always
// advance without leaving the code.
std::optional<size_t> instruction_length(const uint8_t* code, size_t len, size_t pos) {
  if (pos >= len) return std::nullopt;
  uint8_t c = code[pos];
  size_t n = 0;
  if (c == op::tableswitch || c == op::lookupswitch) {
    // Padding depends on the offset from the start of the method, so code must point at its first
    // byte, and moving a switch can change its length. At pos 5, p is 8 with two padding bytes; at
    // pos 3, p is 4 with none.
    size_t p = (pos + 4) & ~size_t(3);  // operands start at the next multiple of 4
    if (c == op::tableswitch) {
      if (p + 12 > len) return std::nullopt;
      int32_t low = int32_t(be32(code + p + 4)), high = int32_t(be32(code + p + 8));
      if (high < low) return std::nullopt;
      // Widened to 64 bits because the full int range would overflow 32: it has 2^32 values.
      uint64_t count = uint64_t(int64_t(high) - int64_t(low) + 1);
      // Bounds count before it is multiplied; the exact check against len comes at the end.
      if (count > len) return std::nullopt;
      // With pos 5, low 1 and high 3: 8 + 12 + 3 * 4 - 5 = 27 bytes.
      n = p + 12 + size_t(count) * 4 - pos;
    } else {
      if (p + 8 > len) return std::nullopt;
      int32_t pairs = int32_t(be32(code + p + 4));
      if (pairs < 0 || size_t(pairs) > len) return std::nullopt;
      // Zero pairs is valid and leaves just the default. With pos 0 and two pairs: 4 + 8 + 16 = 28
      // bytes.
      n = p + 8 + size_t(pairs) * 8 - pos;
    }
  } else if (c == op::wide) {
    if (pos + 1 >= len) return std::nullopt;
    uint8_t w = code[pos + 1];
    // A widened iinc has a two-byte index and a two-byte constant; loads, stores and ret have just
    // the index.
    if (w == 0x84) n = 6;
    else if ((w >= 0x15 && w <= 0x19) || (w >= 0x36 && w <= 0x3a) || w == 0xa9) n = 4;
    else return std::nullopt;
  } else {
    n = fixed_length(c);
    if (n == 0) return std::nullopt;
  }
  if (pos + n > len) return std::nullopt;
  return n;
}

// Counts are stack words, gross rather than net: arraylength is 1 and 1. On false both are 0 and
// carry no meaning.
bool fixed_stack_effect(uint8_t c, int& pops, int& pushes) {
  pops = 0;
  pushes = 0;
  if (c == 0x00) return true;
  if (c == 0x01 || (c >= 0x02 && c <= 0x08) || (c >= 0x0b && c <= 0x0d) || c == 0x10 ||
      c == 0x11 || c == 0x12 || c == 0x13) { pushes = 1; return true; }
  if (c == 0x09 || c == 0x0a || c == 0x0e || c == 0x0f || c == 0x14) { pushes = 2; return true; }
  switch (c) {
    case 0x15: case 0x17: case 0x19: pushes = 1; return true;
    case 0x16: case 0x18: pushes = 2; return true;
    default: break;
  }
  if (c >= 0x1a && c <= 0x1d) { pushes = 1; return true; }   // iload_n
  if (c >= 0x1e && c <= 0x21) { pushes = 2; return true; }   // lload_n
  if (c >= 0x22 && c <= 0x25) { pushes = 1; return true; }   // fload_n
  if (c >= 0x26 && c <= 0x29) { pushes = 2; return true; }   // dload_n
  if (c >= 0x2a && c <= 0x2d) { pushes = 1; return true; }   // aload_n
  if (c >= 0x2e && c <= 0x35) {                              // xaload
    pops = 2;
    // Array reference and index take one word each; just laload and daload push two.
    pushes = (c == 0x2f || c == 0x31) ? 2 : 1;
    return true;
  }
  switch (c) {
    case 0x36: case 0x38: case 0x3a: pops = 1; return true;
    case 0x37: case 0x39: pops = 2; return true;
    default: break;
  }
  if (c >= 0x3b && c <= 0x3e) { pops = 1; return true; }
  if (c >= 0x3f && c <= 0x42) { pops = 2; return true; }
  if (c >= 0x43 && c <= 0x46) { pops = 1; return true; }
  if (c >= 0x47 && c <= 0x4a) { pops = 2; return true; }
  if (c >= 0x4b && c <= 0x4e) { pops = 1; return true; }
  if (c >= 0x4f && c <= 0x56) { pops = (c == 0x50 || c == 0x52) ? 4 : 3; return true; }
  if (c == op::pop) { pops = 1; return true; }
  if (c == op::pop2) { pops = 2; return true; }
  // Counts alone would not tell which words these copy or reorder.
  if (c >= op::dup && c <= op::swap) return false;
  if (c >= 0x60 && c <= 0x73) {  // add sub mul div rem: i l f d in turn
    // Odd offsets are the long and double forms: lmul, 0x69, is offset 9, so it pops 4 and pushes
    // 2.
    bool wide_type = ((c - 0x60) % 2) == 1;
    pops = wide_type ? 4 : 2;
    pushes = wide_type ? 2 : 1;
    return true;
  }
  if (c >= 0x74 && c <= 0x77) { pops = pushes = (c == 0x75 || c == 0x77) ? 2 : 1; return true; }
  if (c >= 0x78 && c <= 0x7d) {  // shifts: the shift count is an int
    bool l = (c % 2) == 1;
    pops = l ? 3 : 2;
    pushes = l ? 2 : 1;
    return true;
  }
  if (c >= 0x7e && c <= 0x83) {
    bool l = (c % 2) == 1;
    pops = l ? 4 : 2;
    pushes = l ? 2 : 1;
    return true;
  }
  if (c == 0x84) return true;  // iinc
  // Words popped and pushed, one row per opcode from i2l (0x85) to i2s (0x93), in opcode order;
  // l2i, 0x88, is row 3, {2, 1}.
  static constexpr int8_t conv[][2] = {
      {1, 2}, {1, 1}, {1, 2}, {2, 1}, {2, 1}, {2, 2}, {1, 1}, {1, 2},
      {1, 2}, {2, 1}, {2, 2}, {2, 1}, {1, 1}, {1, 1}, {1, 1}};
  if (c >= 0x85 && c <= 0x93) {
    pops = conv[c - 0x85][0];
    pushes = conv[c - 0x85][1];
    return true;
  }
  if (c == 0x94 || c == 0x97 || c == 0x98) { pops = 4; pushes = 1; return true; }
  if (c == 0x95 || c == 0x96) { pops = 2; pushes = 1; return true; }
  if (c >= 0x99 && c <= 0x9e) { pops = 1; return true; }
  if (c >= 0x9f && c <= 0xa6) { pops = 2; return true; }
  if (c == op::goto_near || c == op::ret || c == op::goto_w) return true;
  if (c == op::jsr || c == op::jsr_w) { pushes = 1; return true; }
  if (c == op::tableswitch || c == op::lookupswitch) { pops = 1; return true; }
  if (c == 0xac || c == 0xae || c == 0xb0) { pops = 1; return true; }
  if (c == 0xad || c == 0xaf) { pops = 2; return true; }
  if (c == 0xb1) return true;
  if (c == op::new_object) { pushes = 1; return true; }
  if (c >= 0xbc && c <= 0xbe) { pops = 1; pushes = 1; return true; }  // newarray .. arraylength
  if (c == op::athrow) { pops = 1; return true; }
  if (c == 0xc0 || c == 0xc1) { pops = 1; pushes = 1; return true; }
  if (c == 0xc2 || c == 0xc3 || c == op::ifnull || c == op::ifnonnull) { pops = 1; return true; }
  // Field accesses, invokes and multianewarray end here, since their counts depend on a descriptor
  // or operand; so do wide and unknown opcodes.
  return false;
}

// goto_w and jsr_w are left out: their offsets are 32 bits, not 16.
bool is_short_branch(uint8_t c) {
  return (c >= op::ifeq && c <= op::jsr) || c == op::ifnull || c == op::ifnonnull;
}

bool is_return(uint8_t c) { return c >= op::ireturn && c <= op::return_void; }

// Also true for conditional branches, so the next instruction may still be reachable.
bool ends_block(uint8_t c) {
  return is_short_branch(c) || c == op::ret || c == op::tableswitch || c == op::lookupswitch ||
         is_return(c) || c == op::athrow || c == op::goto_w || c == op::jsr_w;
}

namespace {
// Steps over one field type at d[i]; returns its words, or -1 when malformed.
int skip_type(std::string_view d, size_t& i) {
  if (i >= d.size()) return -1;
  char c = d[i];
  if (c == 'J' || c == 'D') { ++i; return 2; }
  if (c == 'B' || c == 'C' || c == 'F' || c == 'I' || c == 'S' || c == 'Z') { ++i; return 1; }
  if (c == 'L') {
    size_t e = d.find(';', i);
    if (e == std::string_view::npos || e == i + 1) return -1;
    i = e + 1;
    return 1;
  }
  if (c == '[') {
    size_t dims = 0;
    while (i < d.size() && d[i] == '[') { ++i; ++dims; }
    // The brackets are already consumed, so the recursion goes one level deep. An array is one
    // reference word whatever its element: "[[J" gives 1.
    if (dims > 255 || skip_type(d, i) < 0) return -1;
    return 1;
  }
  return -1;
}
}  // namespace

// "(IJ[D)V" gives 1 + 2 + 1 = 4. The receiver of an instance method is not included.
std::optional<int> argument_words(std::string_view d) {
  if (d.empty() || d[0] != '(') return std::nullopt;
  size_t i = 1;
  int words = 0;
  while (i < d.size() && d[i] != ')') {
    int w = skip_type(d, i);
    if (w < 0) return std::nullopt;
    words += w;
  }
  if (i >= d.size()) return std::nullopt;
  ++i;
  // V is accepted as a result only, and nothing may follow it.
  if (i < d.size() && d[i] == 'V' && i + 1 == d.size()) return words;
  size_t r = i;
  if (skip_type(d, r) < 0 || r != d.size()) return std::nullopt;
  return words;
}

// The result is a view into d and lives no longer than its characters; the type is not validated.
std::string_view result_type(std::string_view d) {
  size_t p = d.find(')');
  if (p == std::string_view::npos) return {};
  return d.substr(p + 1);
}

// For a method descriptor this measures the result: "(I)J" gives 2. Malformed types are not
// detected.
int value_words(std::string_view d) {
  if (!d.empty() && d[0] == '(') d = result_type(d);
  if (d.empty() || d[0] == 'V') return 0;
  if (d[0] == 'J' || d[0] == 'D') return 2;
  return 1;
}

}  // namespace tarvo::classweave
