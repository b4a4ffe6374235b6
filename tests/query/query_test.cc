// The query engine on objects held in memory: the grammar and its errors, value semantics,
// paths, like, the case flag, contains over nested sets, and objects that do not fit their
// class.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "query/memory_source.h"
#include "query/query_compiler.h"
#include "query/query_exception.h"

namespace tarvo {
namespace {

using testing::field_spec;
using testing::make_descriptor;
using testing::memory_source;
using testing::object_bytes;
using namespace Query;

constexpr std::uint16_t thing = 2;
constexpr std::uint32_t first = 0x10001, target = 0x10002;

std::vector<std::uint8_t> thing_bytes(std::uint32_t r, std::int32_t count, double price,
                                      const std::u16string& name, const std::u16string& code) {
  return object_bytes()
      .ref(0, r)
      .ref(0, 0)
      .integer(std::uint32_t(count), 4)
      .real(price)
      .text(name)
      .text(code)
      .raw(std::string("hi\0\0\0\0\0\0", 8))
      .integer(65535, 2)
      .integer(1, 4)
      .integer(std::uint32_t(-2), 4)
      .bytes();
}

class QueryEval : public ::testing::Test {
 protected:
  void SetUp() override {
    source.classes[thing] = make_descriptor(
        "thing", {{"r", fld_reference, 6},
                  {"n", fld_reference, 6},
                  {"count", fld_signed_integer, 4},
                  {"price", fld_real, 8},
                  {"name", fld_string, 2},
                  {"code", fld_string, 2},
                  {"text", fld_signed_integer, 1, 8},
                  {"small", fld_unsigned_integer, 2},
                  {"pos", fld_structure, 8, 1, 2},
                  {"x", fld_signed_integer, 4},
                  {"y", fld_signed_integer, 4}});
    source.objects[first] = {thing, thing_bytes(target, 3, 2.5, u"abc", u"5")};
    source.objects[target] = {thing, thing_bytes(0, 7, 0.5, u"ABC", u"x")};
  }

  // Whether the condition holds on `opid` (an exception counts as false, as in a session).
  bool holds(const std::string& text, std::uint8_t flags = 0, std::uint32_t opid = first) {
    query_context c(&source, flags);
    Condition* cond = compile(text.data(), text.size(), c);
    c.set_mark();
    const memory_source::object& o = source.objects.at(opid);
    bool result = false;
    try {
      c.bind_object(o.bytes.data(), o.bytes.size(), o.cpid);
      result = cond->check(c);
    } catch (const QueryServerException&) {
      result = false;
    }
    c.reset();
    return result;
  }

  memory_source source;
};

int compile_error(const std::string& text) {
  query_context c(nullptr, 0);
  try {
    compile(text.data(), text.size(), c);
  } catch (const CompileException& e) {
    return e.position;
  }
  return -1;
}

TEST(QueryCompile, TreeShapeAndAssociativity) {
  query_context c(nullptr, 0);
  const std::string text = "x = 1 and y <> 'a' or not z";
  auto* root = dynamic_cast<OrCondition*>(compile(text.data(), text.size(), c));
  ASSERT_NE(root, nullptr);
  auto* conj = dynamic_cast<AndCondition*>(root->left);
  ASSERT_NE(conj, nullptr);
  EXPECT_NE(dynamic_cast<EqCondition*>(conj->left), nullptr);
  EXPECT_NE(dynamic_cast<NeCondition*>(conj->right), nullptr);
  EXPECT_NE(dynamic_cast<NotCondition*>(root->right), nullptr);

  // a - b - c is (a - b) - c.
  const std::string sub = "a - b - c = 0";
  auto* eq = dynamic_cast<EqCondition*>(compile(sub.data(), sub.size(), c));
  ASSERT_NE(eq, nullptr);
  auto* outer = dynamic_cast<SubExpression*>(eq->left);
  ASSERT_NE(outer, nullptr);
  EXPECT_NE(dynamic_cast<SubExpression*>(outer->left), nullptr);
  EXPECT_NE(dynamic_cast<VarExpression*>(outer->right), nullptr);

  const std::string real = "1.5e3 > x", integer = "15 > x";
  auto* r = dynamic_cast<GtCondition*>(compile(real.data(), real.size(), c));
  auto* i = dynamic_cast<GtCondition*>(compile(integer.data(), integer.size(), c));
  ASSERT_TRUE(r != nullptr && i != nullptr);
  EXPECT_NE(dynamic_cast<const RealValue*>(static_cast<LiteralExpression*>(r->left)->value), nullptr);
  EXPECT_NE(dynamic_cast<const IntValue*>(static_cast<LiteralExpression*>(i->left)->value), nullptr);
}

TEST(QueryCompile, ErrorPositions) {
  const std::string id255(255, 'a'), id256(256, 'a');
  const struct {
    std::string text;
    int position;  // -1: compiles
  } cases[] = {
      {"x", 0},                                  // not a condition
      {"x = 1 )", 7},                            // after the token left over
      {"name like 'ab%'", -1},
      {"name like", 9},                          // end of the text
      {"name = 'abc", 11},                       // unterminated literal
      {"name = 'ab\\", 11},                      // a backslash that escapes the end
      {"items contains (price > 10 and qty = 0)", -1},
      {"items contains price > 10", 22},
      {"x = 1 AND y = 2 Or NOT z", -1},
      {"a = b = c", 7},
      {"(x = 1", 0},                             // where the parenthesis opened
      {"x = 1 @", 6},                            // a character that starts nothing
      {"x = 'caf\xC3' ", 8},                     // invalid UTF-8 at its first byte
      {"x = '\xE2\x82\xAC'", -1},                // valid UTF-8
      {std::string("x = 1\0", 6), 5},            // a zero byte is no end of text
      {"x = 9223372036854775808", 4},            // out of range
      {"x = 9223372036854775807", -1},
      {id255 + " = 1", -1},
      {id256 + " = 1", 0},
      {"x = " + id256, 4},
  };
  for (const auto& t : cases) EXPECT_EQ(compile_error(t.text), t.position) << t.text;
}

TEST(QueryCompile, DepthIsBounded) {
  // Nesting, operator chains and prefix operators beyond the bound are compile errors,
  // never a deep recursion; long and/or lists are fine.
  EXPECT_EQ(compile_error(std::string(65535, '(')), query_compiler::max_nesting);
  EXPECT_GT(compile_error(std::string(100000, '-') + "x = 1"), 0);
  std::string sum = "x";
  for (int i = 0; i < 1000; i++) sum += " + x";
  EXPECT_GT(compile_error(sum + " = 1"), 0);
  std::string nested = "x = 1";
  for (unsigned i = 0; i < query_compiler::max_nesting - 1; i++) nested = "(" + nested + ")";
  EXPECT_EQ(compile_error(nested), -1);
  std::string many = "x = 0";
  for (int i = 1; i < 20000; i++) many += " or x = " + std::to_string(i);
  EXPECT_EQ(compile_error(many), -1);
}

TEST_F(QueryEval, ValuesAndOperators) {
  const struct {
    const char* text;
    bool expected;
  } cases[] = {
      // The left operand decides; the right one is converted.
      {"count = 3.7", true},
      {"3.7 = count", false},
      {"code = 5", true},
      {"5 = code", true},
      {"name = 5", false},
      {"not (5 = name)", false},  // conversion error: no match either way
      {"1 / 2 = 0", true},
      {"1.0 / 2 = 0.5", true},
      {"10 - 4 - 3 = 3", true},
      {"100 / 10 / 5 = 2", true},
      {"count / 0 = 1", false},
      {"not (count / 0 = 1)", false},
      {"not ((-9223372036854775807 - 1) / -1 = 1)", false},
      {"9223372036854775807 + 1 < 0", true},  // wraps
      {"-(-9223372036854775807 - 1) < 0", true},
      {"count & 1 = 1 and count | 4 = 7 and count ^ 1 = 2 and ~count = -4", true},
      {"price * 2 = 5 and -price < 0", true},
      {"price & 1 = 1", false},  // not supported on reals
      {"name + count = 'abc3'", true},
      {"name - 1 = 1", false},
      {"name < 'abd' and name > 'ab' and name >= 'abc' and name <= 'abc' and name != 'x'", true},
      {"small = 65535 and text = 'hi'", true},
      // A NaN is unequal to everything and neither less nor greater; null compares false
      // under every operator.
      {"0.0 / 0 = 0.0 / 0 or 0.0 / 0 < 1 or 0.0 / 0 >= 1", false},
      {"0.0 / 0 != 0.0 / 0", true},
      {"count != missing or name <> missing or price > missing", false},
      {"pos.x = 1 and pos.y = -2", true},
      {"x = 1", false},  // only under pos
      // A name no field has stays null.
      {"missing = 1", false},
      {"missing + 1 = 1", false},
      {"not (missing + 1 = 1)", true},
      // Paths follow references of this storage; a null one leaves the path null.
      {"r.count = 7 and r.name = 'ABC'", true},
      {"n.count = 7", false},
      {"not (n.count = 7)", true},
      {"r = 65538", true},  // sid * 2^32 + opid
      {"r.r.count = 1", false},
  };
  for (const auto& t : cases) EXPECT_EQ(holds(t.text), t.expected) << t.text;
}

TEST_F(QueryEval, CaseFlagLowersStringsAndLiterals) {
  EXPECT_FALSE(holds("name = 'ABC'"));
  EXPECT_TRUE(holds("name = 'ABC'", qf_ignore_case));
  EXPECT_TRUE(holds("name = 'abc'", qf_ignore_case, target));  // stored ABC
  EXPECT_TRUE(holds("r.name like 'A_c'", qf_ignore_case));
}

TEST_F(QueryEval, LongIdentifierNamesAField) {
  const std::string id255(255, 'f');
  source.classes[3] = make_descriptor("long", {{id255, fld_signed_integer, 4}});
  source.objects[0x10003] = {3, object_bytes().integer(42, 4).bytes()};
  EXPECT_TRUE(holds(id255 + " = 42", 0, 0x10003));
}

TEST(QueryLike, Patterns) {
  const struct {
    std::u16string text, pattern;
    bool expected;
  } cases[] = {
      {u"abc", u"a%c", true},   {u"ac", u"a%c", true},     {u"abd", u"a%c", false},
      {u"a%", u"a\\%", true},   {u"ab", u"a\\%", false},   {u"a", u"a\\%", false},
      {u"abc", u"a_c", true},   {u"abcbc", u"%bc", true},  {u"", u"%", true},
      {u"", u"", true},         {u"x", u"", false},        {u"abc", u"abc%", true},
      {u"a\\", u"a\\", false},  {u"ab", u"a\\", false},    {u"a\\", u"a\\\\", true},
      {u"xaby", u"%a%b%", true}, {u"xbay", u"%a%b%", false},
  };
  for (const auto& t : cases) {
    EXPECT_EQ(like_match({t.text.data(), t.text.size()}, {t.pattern.data(), t.pattern.size()}),
              t.expected)
        << std::string(t.text.begin(), t.text.end()) << " like "
        << std::string(t.pattern.begin(), t.pattern.end());
  }
}

// A set: the owner's first and second references are the first and last element; an
// element's first reference is the next one, its fourth the member's object.
class QueryContains : public QueryEval {
 protected:
  static constexpr std::uint16_t set_class = 4, element_class = 5, holder = 6;
  void SetUp() override {
    QueryEval::SetUp();
    source.classes[set_class] = make_descriptor(
        "set", {{"first", fld_reference, 6}, {"last", fld_reference, 6}, {"up", fld_reference, 6}});
    source.classes[element_class] = make_descriptor(
        "element", {{"next", fld_reference, 6}, {"prev", fld_reference, 6},
                    {"owner", fld_reference, 6}, {"object", fld_reference, 6}});
    source.classes[holder] = make_descriptor("holder", {{"items", fld_reference, 6}});
  }
  // A set of members with these prices; the last element's next is `tail` (0: the end).
  std::uint32_t make_set(const std::vector<double>& prices, std::uint32_t base, bool cycle = false) {
    const std::uint32_t owner = base;
    const std::size_t n = prices.size();
    for (std::size_t i = 0; i < n; i++) {
      const std::uint32_t element = base + 1 + std::uint32_t(i), member = base + 100 + std::uint32_t(i);
      const std::uint32_t next = i + 1 < n ? element + 1 : (cycle ? base + 1 : 0);
      source.objects[element] = {element_class, object_bytes().ref(0, next).ref(0, 0).ref(0, owner).ref(0, member).bytes()};
      source.objects[member] = {thing, thing_bytes(0, int(i), prices[i], u"m", u"")};
    }
    source.objects[owner] = {set_class, object_bytes().ref(0, n ? base + 1 : 0).ref(0, 0).ref(0, 0).bytes()};
    source.objects[base + 1000] = {holder, object_bytes().ref(0, owner).bytes()};
    return base + 1000;
  }
};

TEST_F(QueryContains, MembersOfNestedSets) {
  const std::uint32_t cheap = make_set({1, 2, 3}, 0x20000);
  const std::uint32_t dear = make_set({1, 20, 3}, 0x30000);
  const std::uint32_t empty = make_set({}, 0x40000);
  const std::uint32_t loop = make_set({1, 2}, 0x50000, true);
  EXPECT_FALSE(holds("items contains (price > 10)", 0, cheap));
  EXPECT_TRUE(holds("items contains (price > 10)", 0, dear));
  EXPECT_TRUE(holds("items contains (price > 10 and count = 1)", 0, dear));
  EXPECT_FALSE(holds("items contains (price > 10)", 0, empty));
  EXPECT_FALSE(holds("items contains (price > 10)", 0, loop));  // ends at the repeat
  EXPECT_LT(source.reads, 100);
  EXPECT_TRUE(holds("items contains (price = 2) and items contains (price = 1)", 0, loop));
  EXPECT_FALSE(holds("items contains price", 0, dear));  // not a condition: never true
  EXPECT_TRUE(holds("items contains (10 / count > 1)", 0, dear));  // member 0 fails and is skipped
  // An element that is missing or too small ends the walk with false.
  source.objects.erase(0x30002);
  EXPECT_FALSE(holds("items contains (price > 10)", 0, dear));
  source.objects[0x30002] = {holder, object_bytes().ref(0, 0x30003).bytes()};
  EXPECT_FALSE(holds("items contains (price > 10)", 0, dear));
  EXPECT_FALSE(holds("count contains (price > 10)", 0, first));  // no such owner
}

TEST_F(QueryEval, ObjectsThatDoNotFitTheirClassDoNotMatch) {
  std::vector<std::uint8_t> whole = source.objects[first].bytes;
  // Cut at every length: binding never reads past the end and never raises anything but
  // a query exception.
  for (std::size_t n = 0; n < whole.size(); n++) {
    source.objects[0x10009] = {thing, std::vector<std::uint8_t>(whole.begin(), whole.begin() + long(n))};
    EXPECT_FALSE(holds("count = 3 and pos.y = -2", 0, 0x10009)) << n;
  }
  // A string whose length runs past the end.
  std::vector<std::uint8_t> bad = whole;
  bad[12 + 4 + 8] = 0x7F;
  source.objects[0x10009] = {thing, bad};
  EXPECT_FALSE(holds("count = 3", 0, 0x10009));
}

TEST_F(QueryEval, PathDepthIsBounded) {
  // A reference to itself: a.r.r.r... loads the same object at every step.
  source.objects[first] = {thing, thing_bytes(first, 3, 2.5, u"abc", u"5")};
  std::string path = "r";
  for (int i = 0; i < 8; i++) path += ".r";
  EXPECT_TRUE(holds(path + ".count = 3"));
  for (int i = 0; i < 40; i++) path += ".r";
  EXPECT_FALSE(holds(path + ".count = 3"));
}

TEST(QueryArena, ResetFreesTheBlocksOfAnEvaluation) {
  query_arena a(1 << 20);
  a.allocate(100);
  a.set_mark();
  const std::size_t held = a.bytes_held();
  for (int i = 0; i < 10; i++) a.allocate(60000);
  EXPECT_GT(a.bytes_held(), held);
  a.reset();
  EXPECT_EQ(a.bytes_held(), held);
  EXPECT_THROW(a.allocate(2 << 20), QueryLimitException);
  void* p = a.allocate(3);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 8, 0u);
}

}  // namespace
}  // namespace tarvo
