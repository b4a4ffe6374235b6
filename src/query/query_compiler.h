// query_compiler: compiles the text of a condition into an expression tree in a query
// context, entering its identifiers there. One compiler per compilation, one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "query/query_context.h"
#include "query/query_expression.h"

namespace tarvo {

class query_compiler {
 public:
  // Nesting of parentheses and prefix operators, and the evaluation depth of the tree (an
  // and/or chain counts once); deeper conditions do not compile. They keep the session's
  // stack bounded.
  static constexpr int max_nesting = 128;
  static constexpr unsigned max_depth = 256;

  enum token : int {
    tok_end = 0, tok_lpar, tok_rpar, tok_mul, tok_div, tok_minus, tok_plus, tok_string,
    tok_integer, tok_real, tok_identifier, tok_eq, tok_ne, tok_gt, tok_ge, tok_lt, tok_le,
    tok_or, tok_and, tok_not, tok_like, tok_bit_and, tok_bit_or, tok_bit_xor, tok_bit_not,
    tok_contains,
  };

  // text[0, length) is the condition; a zero byte in it is a character like any other.
  query_compiler(const char* text, std::size_t length, query_context& scope);

  // The root condition. Throws CompileException with the byte offset of the error.
  Query::Condition* compile();

 private:
  token scan_token();
  void next() { token_ = scan_token(); }
  Query::Expression* disjunction();
  Query::Expression* conjunction();
  Query::Expression* comparison();
  Query::Expression* additive();
  Query::Expression* multiplicative();
  Query::Expression* unary();
  Query::Expression* variable();
  // Sets the node's depth from its operands and refuses a tree too deep at `position`.
  template <class T>
  T* binary(Query::Expression* left, Query::Expression* right, int position);
  // The rest of an and/or chain that starts with first (the current token is the operator).
  template <class T>
  T* chain(Query::Expression* first);
  void limit_depth(Query::Expression* e, unsigned depth, int position);
  int offset(const char* p) const { return int(p - start_); }

  token token_ = tok_end;
  const char* const start_;
  const char* const end_;
  const char* pos_;
  const char* token_start_ = nullptr;  // first character of the current token
  const char* scan_start_ = nullptr;   // where its scan began (before white space)
  std::u16string string_value_;
  double real_value_ = 0;
  std::int64_t integer_value_ = 0;
  char identifier_[query_context::max_name + 1] = {};
  std::size_t identifier_length_ = 0;
  query_context* scope_;
  int nesting_ = 0;
};

// Compiles text[0, length) into context (the case flag of the context applies to literals).
Query::Condition* compile(const char* text, std::size_t length, query_context& context);

}  // namespace tarvo
