// Operations of the query values. Integer arithmetic wraps (two's complement) instead of
// overflowing; a division by zero or of INT64_MIN by -1 raises, so the object does not match.
#include "query/query_value.h"

#include <locale.h>
#include <wctype.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "query/query_context.h"
#include "query/query_exception.h"

namespace tarvo {

namespace {

// Longest text that toReal and toInt convert.
constexpr std::size_t max_number_text = 63;

// The characters are copied from the caller's stack buffer into the context's arena, so the
// returned text outlives that buffer and lasts until the arena is reset. The terminating zero is
// not copied; length alone bounds the text.
wide_text ascii_text(query_context& c, const char* s) {
  const std::size_t n = std::strlen(s);
  auto* p = static_cast<char16_t*>(c.allocate(n * sizeof(char16_t)));
  for (std::size_t i = 0; i < n; i++) p[i] = char16_t(static_cast<unsigned char>(s[i]));
  return wide_text{p, n};
}

// The text a string converts from: at most 63 characters, else ConversionException.
std::string number_text(wide_text t, const char* type_name) {
  // narrow gives one byte per character, so the limit counts characters. A character above 0x7F
  // arrives as '?', which strtod and strtoll do not take as part of a plain number, so the
  // conversion then fails.
  std::string s = narrow(t);
  if (s.size() > max_number_text) throw ConversionException(s, type_name);
  return s;
}

// Sums are formed unsigned, where overflow is defined, and brought back here: INT64_MAX + 1 is
// 2^63 unsigned and becomes INT64_MIN.
std::int64_t wrap(std::uint64_t v) { return static_cast<std::int64_t>(v); }

// `op` applied to the right operand as an integer (or a real): the value of an arithmetic
// operation whose left operand is of that kind. Null stays null.
template <class Op>
const Value* int_result(query_context& c, const Value* r, Op op) {
  // The test has to precede the conversion, because NullValue::toInt raises. The null operand
  // itself is the result and nothing is allocated.
  if (r->isNull()) return r;
  return c.make<IntValue>(op(r->toInt(c)));
}
template <class Op>
const Value* real_result(query_context& c, const Value* r, Op op) {
  if (r->isNull()) return r;
  return c.make<RealValue>(op(r->toReal(c)));
}

}  // namespace

// --- Value defaults -------------------------------------------------------------------

const Value* Value::bit_and(query_context&, const Value*) const {
  // Reals and strings end up in these four defaults; integers and null override them.
  throw InvalidOperationException("Value::bit_and");
}
const Value* Value::bit_or(query_context&, const Value*) const {
  throw InvalidOperationException("Value::bit_or");
}
const Value* Value::bit_xor(query_context&, const Value*) const {
  throw InvalidOperationException("Value::bit_xor");
}
const Value* Value::bit_not(query_context&) const {
  throw InvalidOperationException("Value::bit_not");
}

bool Value::like(query_context& c, const Value* pattern) const {
  // A null pattern is caught here because its toString would raise. A null left operand does not
  // get this far, as NullValue overrides like.
  if (pattern->isNull()) return false;
  return like_match(toString(c), pattern->toString(c));
}

// --- IntValue ---------------------------------------------------------------------------

const Value* IntValue::add(query_context& c, const Value* r) const {
  return int_result(
      c, r, [this](std::int64_t b) { return wrap(std::uint64_t(value) + std::uint64_t(b)); });
}
const Value* IntValue::sub(query_context& c, const Value* r) const {
  return int_result(
      c, r, [this](std::int64_t b) { return wrap(std::uint64_t(value) - std::uint64_t(b)); });
}
const Value* IntValue::mul(query_context& c, const Value* r) const {
  return int_result(
      c, r, [this](std::int64_t b) { return wrap(std::uint64_t(value) * std::uint64_t(b)); });
}
const Value* IntValue::div(query_context& c, const Value* r) const {
  return int_result(c, r, [this](std::int64_t d) {
    // Both cases are tested before dividing because C++ leaves them undefined: INT64_MIN / -1
    // would be 2^63, one more than the type holds. Other quotients are cut toward zero, so -7 / 2
    // is -3.
    if (d == 0 || (d == -1 && value == INT64_MIN)) throw InvalidOperationException("IntValue::div");
    return value / d;
  });
}
const Value* IntValue::neg(query_context& c) const {
  // INT64_MIN has no positive counterpart and comes back unchanged: 0 - 2^63 is 2^63 again in
  // unsigned arithmetic.
  return c.make<IntValue>(wrap(0 - std::uint64_t(value)));
}
const Value* IntValue::bit_and(query_context& c, const Value* r) const {
  return int_result(c, r, [this](std::int64_t b) { return value & b; });
}
const Value* IntValue::bit_or(query_context& c, const Value* r) const {
  return int_result(c, r, [this](std::int64_t b) { return value | b; });
}
const Value* IntValue::bit_xor(query_context& c, const Value* r) const {
  return int_result(c, r, [this](std::int64_t b) { return value ^ b; });
}
const Value* IntValue::bit_not(query_context& c) const { return c.make<IntValue>(~value); }

wide_text IntValue::toString(query_context& c) const {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%" PRId64, value);
  return ascii_text(c, buf);
}

// --- RealValue --------------------------------------------------------------------------

const Value* RealValue::add(query_context& c, const Value* r) const {
  return real_result(c, r, [this](double b) { return value + b; });
}
const Value* RealValue::sub(query_context& c, const Value* r) const {
  return real_result(c, r, [this](double b) { return value - b; });
}
const Value* RealValue::mul(query_context& c, const Value* r) const {
  return real_result(c, r, [this](double b) { return value * b; });
}
const Value* RealValue::div(query_context& c, const Value* r) const {
  return real_result(c, r, [this](double b) { return value / b; });
}
const Value* RealValue::neg(query_context& c) const { return c.make<RealValue>(-value); }

std::int64_t RealValue::toInt(query_context&) const {
  // Only values inside the 64-bit range convert: anything else has no integer.
  if (!(value > -9223372036854775809.0 && value < 9223372036854775808.0)) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", value);
    throw ConversionException(buf, "integer");
  }
  return static_cast<std::int64_t>(value);
}

wide_text RealValue::toString(query_context& c) const {
  char buf[512];
  // The largest double takes 309 digits, a point and six decimals, which the buffer holds with its
  // sign. 1.5 becomes "1.500000", and that is the text a string operand is joined to or compared
  // with.
  std::snprintf(buf, sizeof buf, "%lf", value);
  return ascii_text(c, buf);
}

// --- StringValue ------------------------------------------------------------------------

const Value* StringValue::add(query_context& c, const Value* r) const {
  if (r->isNull()) return r;
  const wide_text right = r->toString(c);
  // One block is sized for both texts, and neither operand is changed. "ab" + the integer 5
  // converts 5 to "5" and gives "ab5" of length 3.
  auto* p = static_cast<char16_t*>(c.allocate((text.length + right.length) * sizeof(char16_t)));
  // An empty text may have a null pointer, which memcpy must not be given even for zero bytes.
  if (text.length != 0) std::memcpy(p, text.chars, text.length * sizeof(char16_t));
  if (right.length != 0) std::memcpy(p + text.length, right.chars, right.length * sizeof(char16_t));
  return c.make<StringValue>(wide_text{p, text.length + right.length});
}
const Value* StringValue::sub(query_context&, const Value*) const {
  throw InvalidOperationException("StringValue::sub");
}
const Value* StringValue::mul(query_context&, const Value*) const {
  throw InvalidOperationException("StringValue::mul");
}
const Value* StringValue::div(query_context&, const Value*) const {
  throw InvalidOperationException("StringValue::div");
}
const Value* StringValue::neg(query_context&) const {
  throw InvalidOperationException("StringValue::neg");
}
// The right operand is compared as text even when it is a number, so the string "10" is less than
// the integer 9, '1' coming before '9'. Case counts. With "ab" and "abc" the two common characters
// are equal and the lengths 2 and 3 decide.
std::strong_ordering StringValue::compare(query_context& c, const Value* r) const {
  const wide_text b = r->toString(c);
  const std::size_t n = text.length < b.length ? text.length : b.length;
  for (std::size_t i = 0; i < n; i++) {
    if (text.chars[i] != b.chars[i]) return text.chars[i] <=> b.chars[i];
  }
  return text.length <=> b.length;
}

double StringValue::toReal(query_context&) const {
  const std::string s = number_text(text, "real");
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(s.c_str(), &end);
  // end must reach the real end of the string, so trailing characters, white space included, and
  // an embedded zero byte are refused. errno is cleared beforehand because strtod sets it only on
  // failure.
  if (s.empty() || end != s.c_str() + s.size() || errno == ERANGE)
    throw ConversionException(s, "real");
  return v;
}

std::int64_t StringValue::toInt(query_context&) const {
  const std::string s = number_text(text, "integer");
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  // Base 10 is fixed: "010" is 10, and "0x10" fails because parsing stops at the 'x'. A value
  // beyond 64 bits sets ERANGE and raises instead of being clamped.
  if (s.empty() || end != s.c_str() + s.size() || errno == ERANGE) {
    throw ConversionException(s, "integer");
  }
  return v;
}

// --- NullValue --------------------------------------------------------------------------

const NullValue* NullValue::instance() {
  // Built at the first call and shared by all contexts; it lives outside any arena, so a reset
  // does not touch it.
  static const NullValue null_value;
  return &null_value;
}
double NullValue::toReal(query_context&) const {
  throw InvalidOperationException("NullValue::toReal");
}
std::int64_t NullValue::toInt(query_context&) const {
  throw InvalidOperationException("NullValue::toInt");
}
wide_text NullValue::toString(query_context&) const {
  throw InvalidOperationException("NullValue::toString");
}

// --- Text helpers -----------------------------------------------------------------------

bool like_match(wide_text t, wide_text p) {
  // Matches greedily and goes back only to the latest '%'. Text "abcbd" with pattern "%bd": the
  // '%' is first tried as empty, then as "a", where 'b' fits but 'c' is not 'd', then as "ab", and
  // as "abc" the rest "bd" fits and both ends meet.
  std::size_t ti = 0, pi = 0;
  bool resume = false;
  std::size_t resume_t = 0, resume_p = 0;
  while (true) {
    if (pi < p.length && p.chars[pi] == u'%') {
      pi++;
      resume = true;
      resume_t = ti;
      resume_p = pi;
      continue;
    }
    // A '%' at the pattern's end has already been consumed above, so reaching the text's end
    // matches exactly when no pattern is left.
    if (ti == t.length) return pi == p.length;
    if (pi < p.length) {
      if (p.chars[pi] == u'\\') {
        // A backslash at the pattern's end has nothing to make literal: no match here.
        if (pi + 1 < p.length && p.chars[pi + 1] == t.chars[ti]) {
          ti++;
          pi += 2;
          continue;
        }
      } else if (p.chars[pi] == t.chars[ti] || p.chars[pi] == u'_') {
        ti++;
        pi++;
        continue;
      }
    }
    // Lets the latest '%' take one more character and retries what follows it. resume_t grows each
    // time and cannot pass the text's end, so the loop ends. An earlier '%' need not be retried,
    // since the latest one can absorb anything it could.
    if (!resume) return false;
    ti = ++resume_t;
    pi = resume_p;
  }
}

char16_t lower_char(char16_t c) {
  // ASCII is answered without the locale. Halves of surrogate pairs stay as they are, since
  // neither is a character by itself. If the locale cannot be made, or the lower case does not fit
  // 16 bits, the character is returned unchanged.
  if (c < 0x80) return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c;
  if (c >= 0xD800 && c <= 0xDFFF) return c;
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
  if (utf8 == locale_t(nullptr)) return c;
  const wint_t l = towlower_l(wint_t(c), utf8);
  return l <= 0xFFFF ? char16_t(l) : c;
}

std::string narrow(wide_text t) {
  // Every position starts as '?' and only ASCII characters overwrite it, so the result has the
  // length of the text.
  std::string s(t.length, '?');
  for (std::size_t i = 0; i < t.length; i++) {
    if (t.chars[i] < 0x80) s[i] = char(t.chars[i]);
  }
  return s;
}

}  // namespace tarvo
