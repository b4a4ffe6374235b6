// Persistent classes for the client library tests against tarvod: one root with a field of
// every stored type (and arrays of them), the leaves it refers to, and a counter that two
// clients change at once. Shared by the test and its reader program; the values and their
// canonical text are fixed here so that both processes agree on them; and a ledger of accounts,
// one per client, that transfers move between storages. Single-threaded use.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "tarvo/tarvo.h"

namespace tarvo::integration {

enum class colour : std::int16_t { red = -3, green = 7 };

class leaf : public typed::persistent<leaf> {
 public:
  std::int32_t tag = 0;
  std::int32_t get() const { return tag; }
  void set(std::int32_t t) { tag = t; }
};
TARVO_CLASS(leaf, tarvo::mop::optimistic, tag)

class every_field : public typed::persistent<every_field, storage_root> {
 public:
  std::int8_t i8 = 0;
  std::int16_t i16 = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  bool flag = false;
  colour hue = colour::red;
  float f32 = 0;
  double f64 = 0;
  double specials[4] = {};
  std::int32_t ints[3] = {};
  typed::ref<leaf> one;
  typed::ref<leaf> pair[2];
  typed::ref<leaf> none;
  db_string text;
  db_string empty;
  db_string null_text;
  db_binary bytes;

  // The values the test stores.
  void fill(typed::ref<leaf> a, typed::ref<leaf> b, typed::ref<leaf> c) {
    i8 = std::numeric_limits<std::int8_t>::min();
    i16 = -12345;
    i32 = std::numeric_limits<std::int32_t>::min() + 1;
    i64 = std::numeric_limits<std::int64_t>::min();
    u8 = 0xFE;
    u16 = 0xFFFF;
    u32 = 0x89ABCDEF;
    u64 = std::numeric_limits<std::uint64_t>::max() - 1;
    flag = true;
    hue = colour::green;
    f32 = -1.5e-30f;
    f64 = 3.141592653589793;
    specials[0] = -0.0;
    specials[1] = std::numeric_limits<double>::infinity();
    specials[2] = std::numeric_limits<double>::denorm_min();
    specials[3] = std::numeric_limits<double>::max();
    ints[0] = 1;
    ints[1] = -2;
    ints[2] = 0x7FFFFFFF;
    one = a;
    pair[0] = b;
    pair[1] = c;
    set_string(text, u"Gr\u00fc\u00dfe \U0001F600 end");
    set_string(empty, u"");
    set_null_string(null_text);
    std::uint8_t raw[300];
    for (int i = 0; i < 300; i++) raw[i] = std::uint8_t(i * 7 + (i == 0 ? 0 : 1));
    set_binary(bytes, raw, sizeof raw);
  }

  // Every stored value as text; floating point values by their bits, so that a change in the
  // last bit shows.
  std::string describe() const {
    std::string s;
    auto add = [&s](const char* name, const std::string& value) {
      s += name;
      s += '=';
      s += value;
      s += '\n';
    };
    auto bits = [](auto v) {
      std::uint64_t b = 0;
      std::memcpy(&b, &v, sizeof v);
      return std::to_string(b);
    };
    add("i8", std::to_string(i8));
    add("i16", std::to_string(i16));
    add("i32", std::to_string(i32));
    add("i64", std::to_string(i64));
    add("u8", std::to_string(u8));
    add("u16", std::to_string(u16));
    add("u32", std::to_string(u32));
    add("u64", std::to_string(u64));
    add("flag", std::to_string(flag));
    add("hue", std::to_string(static_cast<int>(hue)));
    add("f32", bits(f32));
    add("f64", bits(f64));
    for (double d : specials) add("special", bits(d));
    for (std::int32_t v : ints) add("int", std::to_string(v));
    auto text_of = [](const db_string& t) {
      if (t.chars == nullptr || t.length == 0) return std::string("null");
      std::string out = std::to_string(t.length) + ":";
      for (char16_t c : string_value(t)) out += std::to_string(unsigned(c)) + ",";
      return out;
    };
    add("text", text_of(text));
    add("empty", text_of(empty));
    add("null_text", text_of(null_text));
    std::string b = std::to_string(bytes.length) + ":";
    for (std::uint32_t i = 0; i < bytes.length; i++) b += std::to_string(bytes.data[i]) + ",";
    add("bytes", b);
    return s;
  }
  typed::ref<leaf> first() const { return one; }
  typed::ref<leaf> pair_at(int i) const { return pair[i]; }
  typed::ref<leaf> nothing() const { return none; }
};
TARVO_CLASS(every_field, tarvo::mop::optimistic, i8, i16, i32, i64, u8, u16, u32, u64, flag, hue,
            f32, f64, specials, ints, one, pair, none, text, empty, null_text, bytes)

// The leaves as text, through the root's references.
inline std::string describe_leaves(const typed::ref<every_field>& root) {
  auto tag = [](const typed::ref<leaf>& l) {
    return l ? std::to_string(l->get()) : std::string("null");
  };
  return "one=" + tag(root->first()) + " pair=" + tag(root->pair_at(0)) + "," +
         tag(root->pair_at(1)) + " none=" + tag(root->nothing()) + "\n";
}

// What two clients change at once.
class counter : public typed::persistent<counter> {
 public:
  std::int32_t value = 0;
  std::int32_t get() const { return value; }
  void add(std::int32_t d) { value += d; }
};
TARVO_CLASS(counter, tarvo::mop::optimistic, value)

class counter_root : public typed::persistent<counter_root, storage_root> {
 public:
  typed::ref<counter> c;
  typed::ref<counter> get() const { return c; }
  void set(typed::ref<counter> v) { c = v; }
};
TARVO_CLASS(counter_root, tarvo::mop::optimistic, c)

// Every storage's root in the transfer tests: client i changes only accounts[i], so clients
// never conflict and each account's value is the sum of its client's committed transfers.
constexpr int ledger_accounts = 4;
constexpr std::int32_t ledger_opening_balance = 1000;

class ledger : public typed::persistent<ledger, storage_root> {
 public:
  typed::ref<counter> accounts[ledger_accounts];
  typed::ref<counter> account(int i) const { return accounts[i]; }
  void set_account(int i, typed::ref<counter> a) { accounts[i] = a; }
};
TARVO_CLASS(ledger, tarvo::mop::optimistic, accounts)

}  // namespace tarvo::integration
