// The dynamically typed values of condition evaluation: 64-bit integers, doubles, strings of
// 16-bit characters and the one null value. Values are immutable once made; new ones are
// allocated in the evaluating context's arena and die with its next reset. One thread at a
// time per context.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tarvo {

class query_context;

// Characters of a string value; they live in an arena (or in static storage).
struct wide_text {
  const char16_t* chars = nullptr;
  std::size_t length = 0;
};

// The left operand decides what an operation means; the right one is converted to the left
// one's kind. Unsupported operations and failed conversions raise QueryServerException.
class Value {
 public:
  virtual bool isNull() const { return false; }
  virtual const Value* add(query_context& c, const Value* r) const = 0;
  virtual const Value* sub(query_context& c, const Value* r) const = 0;
  virtual const Value* mul(query_context& c, const Value* r) const = 0;
  virtual const Value* div(query_context& c, const Value* r) const = 0;
  virtual const Value* neg(query_context& c) const = 0;
  virtual const Value* bit_and(query_context& c, const Value* r) const;
  virtual const Value* bit_or(query_context& c, const Value* r) const;
  virtual const Value* bit_xor(query_context& c, const Value* r) const;
  virtual const Value* bit_not(query_context& c) const;
  virtual bool eq(query_context& c, const Value* r) const = 0;
  virtual bool ne(query_context& c, const Value* r) const = 0;
  virtual bool gt(query_context& c, const Value* r) const = 0;
  virtual bool ge(query_context& c, const Value* r) const = 0;
  virtual bool lt(query_context& c, const Value* r) const = 0;
  virtual bool le(query_context& c, const Value* r) const = 0;
  virtual double toReal(query_context& c) const = 0;
  virtual std::int64_t toInt(query_context& c) const = 0;
  virtual wide_text toString(query_context& c) const = 0;
  // This value's text matched against the pattern's text ('%' any run, '_' any character,
  // '\' makes the next pattern character literal).
  virtual bool like(query_context& c, const Value* pattern) const;
  virtual ~Value() = default;
};

// The six comparisons of a kind of value, all from its one three-way comparison with the
// right operand converted to that kind (`Kind::compare`). Any comparison with null is false;
// an unordered pair (a NaN) is only unequal.
template <class Kind>
class ordered_value : public Value {
 public:
  bool eq(query_context& c, const Value* r) const final { return !r->isNull() && order(c, r) == 0; }
  bool ne(query_context& c, const Value* r) const final { return !r->isNull() && order(c, r) != 0; }
  bool gt(query_context& c, const Value* r) const final { return !r->isNull() && order(c, r) > 0; }
  bool ge(query_context& c, const Value* r) const final { return !r->isNull() && order(c, r) >= 0; }
  bool lt(query_context& c, const Value* r) const final { return !r->isNull() && order(c, r) < 0; }
  bool le(query_context& c, const Value* r) const final { return !r->isNull() && order(c, r) <= 0; }

 private:
  auto order(query_context& c, const Value* r) const {
    return static_cast<const Kind&>(*this).compare(c, r);
  }
};

class IntValue final : public ordered_value<IntValue> {
 public:
  explicit IntValue(std::int64_t v) : value(v) {}
  const Value* add(query_context& c, const Value* r) const override;
  const Value* sub(query_context& c, const Value* r) const override;
  const Value* mul(query_context& c, const Value* r) const override;
  const Value* div(query_context& c, const Value* r) const override;
  const Value* neg(query_context& c) const override;
  const Value* bit_and(query_context& c, const Value* r) const override;
  const Value* bit_or(query_context& c, const Value* r) const override;
  const Value* bit_xor(query_context& c, const Value* r) const override;
  const Value* bit_not(query_context& c) const override;
  double toReal(query_context&) const override { return double(value); }
  std::int64_t toInt(query_context&) const override { return value; }
  wide_text toString(query_context& c) const override;
  std::strong_ordering compare(query_context& c, const Value* r) const {
    return value <=> r->toInt(c);
  }
  const std::int64_t value;
};

class RealValue final : public ordered_value<RealValue> {
 public:
  explicit RealValue(double v) : value(v) {}
  const Value* add(query_context& c, const Value* r) const override;
  const Value* sub(query_context& c, const Value* r) const override;
  const Value* mul(query_context& c, const Value* r) const override;
  const Value* div(query_context& c, const Value* r) const override;
  const Value* neg(query_context& c) const override;
  double toReal(query_context&) const override { return value; }
  // Truncated toward zero; a value outside the 64-bit range (or NaN) raises
  // ConversionException.
  std::int64_t toInt(query_context& c) const override;
  wide_text toString(query_context& c) const override;
  std::partial_ordering compare(query_context& c, const Value* r) const {
    return value <=> r->toReal(c);
  }
  const double value;
};

class StringValue final : public ordered_value<StringValue> {
 public:
  explicit StringValue(wide_text t) : text(t) {}
  // Concatenation with the right value's text.
  const Value* add(query_context& c, const Value* r) const override;
  const Value* sub(query_context& c, const Value* r) const override;
  const Value* mul(query_context& c, const Value* r) const override;
  const Value* div(query_context& c, const Value* r) const override;
  const Value* neg(query_context& c) const override;
  // The whole text must be a number (at most 63 characters), else ConversionException.
  double toReal(query_context& c) const override;
  std::int64_t toInt(query_context& c) const override;
  wide_text toString(query_context&) const override { return text; }
  // Character codes compared in order; a text that is the other's beginning is less.
  std::strong_ordering compare(query_context& c, const Value* r) const;
  const wide_text text;
};

// The one null value: arithmetic on it gives itself, comparisons and like are false, and it
// converts to nothing.
class NullValue final : public Value {
 public:
  static const NullValue* instance();
  bool isNull() const override { return true; }
  const Value* add(query_context&, const Value*) const override { return this; }
  const Value* sub(query_context&, const Value*) const override { return this; }
  const Value* mul(query_context&, const Value*) const override { return this; }
  const Value* div(query_context&, const Value*) const override { return this; }
  const Value* neg(query_context&) const override { return this; }
  const Value* bit_and(query_context&, const Value*) const override { return this; }
  const Value* bit_or(query_context&, const Value*) const override { return this; }
  const Value* bit_xor(query_context&, const Value*) const override { return this; }
  const Value* bit_not(query_context&) const override { return this; }
  bool eq(query_context&, const Value*) const override { return false; }
  bool ne(query_context&, const Value*) const override { return false; }
  bool gt(query_context&, const Value*) const override { return false; }
  bool ge(query_context&, const Value*) const override { return false; }
  bool lt(query_context&, const Value*) const override { return false; }
  bool le(query_context&, const Value*) const override { return false; }
  double toReal(query_context& c) const override;
  std::int64_t toInt(query_context& c) const override;
  wide_text toString(query_context& c) const override;
  bool like(query_context&, const Value*) const override { return false; }
};

// Pattern matching of like on 16-bit characters.
bool like_match(wide_text text, wide_text pattern);

// Lower case of one 16-bit character, independent of the process's locale.
char16_t lower_char(char16_t c);

// Narrow (byte) text for messages: characters above 0x7F become '?'.
std::string narrow(wide_text t);

}  // namespace tarvo
