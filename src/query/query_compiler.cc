// query_compiler: tokenizer and recursive-descent parser. Binary operators of one level
// associate to the left; and/or chains are built leaning to the right, which keeps their
// meaning and lets evaluation walk them in a loop.
#include "query/query_compiler.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "query/query_exception.h"
#include "query/query_text.h"

namespace tarvo {

using namespace Query;

namespace {

// Compiles query text into a tree of expression nodes made in a query_context. The parser looks
// one token ahead: each grammar method starts with the current token in token_ and leaves the
// first token it did not consume there. Control descends from disjunction through conjunction,
// comparison, additive and multiplicative to unary, so operators handled deeper bind tighter;
// parentheses lead back to the top. Token values live in members that the next scan may overwrite,
// so they are used before advancing. Errors leave as CompileException with a text position.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_' || c == '.';
}

// Compares without regard to ASCII case by lowering only s, so word has to be given in lower case:
// "AND" and "And" both match "and".
bool keyword(const char* s, std::size_t n, const char* word) {
  if (std::strlen(word) != n) return false;
  for (std::size_t i = 0; i < n; i++) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
    if (c != word[i]) return false;
  }
  return true;
}

unsigned max_of(unsigned a, unsigned b) { return a > b ? a : b; }

}  // namespace

query_compiler::query_compiler(const char* text, std::size_t length, query_context& scope)
    : start_(text), end_(text + length), pos_(text), scope_(&scope) {}

// Skips blanks and reads one token, leaving pos_ just behind it. scan_start_ marks the place
// before the blanks and token_start_ the token itself; both serve error positions. Text, number
// and name tokens also fill their value members.
query_compiler::token query_compiler::scan_token() {
  scan_start_ = pos_;
  while (pos_ < end_ && is_space(*pos_)) pos_++;
  token_start_ = pos_;
  if (pos_ == end_) return tok_end;
  const char c = *pos_;
  // The second character decides between one- and two-character operators; at the end of the text
  // a zero stands in, which matches none of them.
  const char after = pos_ + 1 < end_ ? pos_[1] : '\0';
  switch (c) {
    case '(': pos_++; return tok_lpar;
    case ')': pos_++; return tok_rpar;
    case '*': pos_++; return tok_mul;
    case '/': pos_++; return tok_div;
    case '-': pos_++; return tok_minus;
    case '+': pos_++; return tok_plus;
    case '^': pos_++; return tok_bit_xor;
    case '~': pos_++; return tok_bit_not;
    case '=':
      // "=" and "==" are the same operator, as are "!=" and "<>".
      pos_ += after == '=' ? 2 : 1;
      return tok_eq;
    case '!':
      if (after == '=') {
        pos_ += 2;
        return tok_ne;
      }
      pos_++;
      return tok_not;
    case '<':
      if (after == '>' || after == '=') {
        pos_ += 2;
        return after == '>' ? tok_ne : tok_le;
      }
      pos_++;
      return tok_lt;
    case '>':
      if (after == '=') {
        pos_ += 2;
        return tok_ge;
      }
      pos_++;
      return tok_gt;
    case '&':
      if (after == '&') {
        pos_ += 2;
        return tok_and;
      }
      pos_++;
      return tok_bit_and;
    case '|':
      if (after == '|') {
        pos_ += 2;
        return tok_or;
      }
      pos_++;
      return tok_bit_or;
    case '\'':
    case '"': {
      // The literal ends at the next quote of its kind; a backslash steps over the
      // character after it (and stays in the text).
      const char* p = pos_ + 1;
      while (true) {
        if (p == end_) throw CompileException(offset(end_));
        if (*p == c) break;
        // Stepping here and again below passes the escaped character unseen, so a quote after a
        // backslash does not end the literal. A backslash as the last character of the text is an
        // unterminated literal.
        if (*p == '\\' && ++p == end_) throw CompileException(offset(end_));
        p++;
      }
      const char* body = pos_ + 1;
      const std::size_t n = std::size_t(p - body);
      string_value_.clear();
      const std::size_t valid = utf8_to_utf16(body, n, string_value_);
      // A count short of n means the bytes from body + valid on did not convert, and the error
      // points there.
      if (valid != n) throw CompileException(offset(body + valid));
      // Lowered once at compile time, after conversion, so that whole UTF-16 units are folded.
      if (scope_->ignore_case()) {
        for (char16_t& ch : string_value_) ch = lower_char(ch);
      }
      pos_ = p + 1;
      return tok_string;
    }
    default:
      break;
  }
  if (is_digit(c)) {
    const char* p = pos_;
    while (p < end_ && is_digit(*p)) p++;
    // The input is bounded by end_ and need not end in a zero, which strtoll and strtod require,
    // hence the copies.
    const std::string digits(pos_, p);
    // strtoll reports overflow only through errno and does not clear it on success.
    errno = 0;
    const long long v = std::strtoll(digits.c_str(), nullptr, 10);
    if (errno == ERANGE) throw CompileException(offset(pos_));
    // Without a fraction or exponent the number is an integer: "12" gives tok_integer, "12.0" and
    // "12e0" give tok_real.
    if (p == end_ || (*p != '.' && *p != 'e' && *p != 'E')) {
      integer_value_ = v;
      pos_ = p;
      return tok_integer;
    }
    // The longest text that can be a real: digits, fraction, exponent.
    if (*p == '.') {
      p++;
      while (p < end_ && is_digit(*p)) p++;
    }
    if (p < end_ && (*p == 'e' || *p == 'E')) {
      p++;
      if (p < end_ && (*p == '+' || *p == '-')) p++;
      while (p < end_ && is_digit(*p)) p++;
    }
    const std::string text(pos_, p);
    char* stop = nullptr;
    errno = 0;
    const double d = std::strtod(text.c_str(), &stop);
    // ERANGE is also possible for values too small to represent; only overflow is an error, so
    // 1e999 is refused.
    if (stop == text.c_str() || (errno == ERANGE && std::isinf(d))) {
      throw CompileException(offset(pos_));
    }
    real_value_ = d;
    // Advances by what strtod accepted, not by what was collected: for "1e+" it stops after "1",
    // and "e" is scanned as the next token.
    pos_ += stop - text.c_str();
    return tok_real;
  }
  const char* p = pos_;
  while (p < end_ && is_identifier_char(*p)) p++;
  const std::size_t n = std::size_t(p - pos_);
  // n is 0 when the character starts no token at all, such as "#". The upper bound is checked
  // before the copy into identifier_.
  if (n == 0 || n > query_context::max_name) throw CompileException(offset(pos_));
  std::memcpy(identifier_, pos_, n);
  identifier_[n] = '\0';
  identifier_length_ = n;
  pos_ = p;
  // Word operators yield the same tokens as their symbols, so the parser does not tell "and" from
  // "&&". These words cannot name fields on their own, but "a.and" can, because the whole dotted
  // name is compared.
  if (keyword(identifier_, n, "and")) return tok_and;
  if (keyword(identifier_, n, "or")) return tok_or;
  if (keyword(identifier_, n, "not")) return tok_not;
  if (keyword(identifier_, n, "like")) return tok_like;
  if (keyword(identifier_, n, "contains")) return tok_contains;
  return tok_identifier;
}

// Records the height of the subtree in its root and refuses trees above max_depth, which bounds
// recursion over the finished tree. Children need their depth set first.
void query_compiler::limit_depth(Expression* e, unsigned depth, int position) {
  if (depth > max_depth) throw CompileException(position);
  e->depth = depth;
}

// Makes a two-operand node one level deeper than its deeper child; position is that of the
// operator, for the error.
template <class T>
T* query_compiler::binary(Expression* left, Expression* right, int position) {
  T* node = scope_->make<T>(left, right);
  limit_depth(node, max_of(left->depth, right->depth) + 1, position);
  return node;
}

Condition* query_compiler::compile() {
  next();
  Expression* e = disjunction();
  // A complete expression may still be followed by leftovers, as in "a = 1 b"; the parser stops at
  // b and the text is refused.
  if (token_ != tok_end) throw CompileException(offset(pos_));
  // A bare value such as "1 + 2" parses but is no condition; this test is also what permits the
  // cast below.
  if (!e->is_condition()) throw CompileException(0);
  return static_cast<Condition*>(e);
}

// Parses the rest of an and/or chain. Requires token_ to be the chain's operator, so the loop runs
// at least once and root is set before it is used.
template <class T>
T* query_compiler::chain(Expression* first) {
  // first op e2 op e3 ... becomes T(first, T(e2, T(e3, ...))); the chain is evaluated in a
  // loop, so its depth is that of its deepest operand plus one.
  const token op = token_;
  T* root = nullptr;
  T* last = nullptr;
  unsigned depth = first->depth + 1;
  while (token_ == op) {
    const int at = offset(token_start_);
    next();
    // Operands come from the next tighter level, which leaves the chain's own operator for this
    // loop to see.
    Expression* right = op == tok_or ? conjunction() : comparison();
    depth = max_of(depth, right->depth + 1);
    if (depth > max_depth) throw CompileException(at);
    if (last == nullptr) {
      root = last = scope_->make<T>(first, right);
    } else {
      // Moves the last operand down into a new node: for a, b, c the first round builds T(a, b),
      // the second makes T(b, c) and hangs it in place of b, giving T(a, T(b, c)).
      T* node = scope_->make<T>(last->right, right);
      last->right = node;
      last = node;
    }
  }
  root->depth = depth;
  return root;
}

Expression* query_compiler::disjunction() {
  Expression* first = conjunction();
  if (token_ != tok_or) return first;
  return chain<OrCondition>(first);
}

Expression* query_compiler::conjunction() {
  Expression* first = comparison();
  if (token_ != tok_and) return first;
  return chain<AndCondition>(first);
}

// Takes at most one comparison operator. In "a < b < c" the second "<" is left over, and compile
// refuses it; parentheses are needed to go on.
Expression* query_compiler::comparison() {
  Expression* left = additive();
  // Saved before next() moves on, so a depth error points at the operator and not at the right
  // operand.
  const int at = offset(token_start_);
  const token op = token_;
  switch (op) {
    case tok_eq: case tok_ne: case tok_gt: case tok_ge: case tok_lt: case tok_le:
    case tok_like: {
      next();
      Expression* right = additive();
      switch (op) {
        case tok_eq: return binary<EqCondition>(left, right, at);
        case tok_ne: return binary<NeCondition>(left, right, at);
        case tok_gt: return binary<GtCondition>(left, right, at);
        case tok_ge: return binary<GeCondition>(left, right, at);
        case tok_lt: return binary<LtCondition>(left, right, at);
        case tok_le: return binary<LeCondition>(left, right, at);
        default: return binary<LikeCondition>(left, right, at);
      }
    }
    case tok_contains: {
      // The right side names fields of the nested set's members: it is compiled in the
      // condition's own context.
      next();
      query_context* outer = scope_;
      query_context* nested = outer->make_nested();
      scope_ = nested;
      Expression* right = additive();
      // Restored before the node is made: the node belongs to the outer context and only its right
      // operand to the nested one.
      scope_ = outer;
      auto* node = scope_->make<ContainsCondition>(left, right, nested);
      limit_depth(node, max_of(left->depth, right->depth) + 2, at);
      return node;
    }
    default:
      return left;
  }
}

// Loops instead of recursing to group to the left: "a - b - c" becomes (a - b) - c. "|" shares
// this level with "+" and "-".
Expression* query_compiler::additive() {
  Expression* left = multiplicative();
  while (token_ == tok_plus || token_ == tok_minus || token_ == tok_bit_or) {
    const token op = token_;
    const int at = offset(token_start_);
    next();
    Expression* right = multiplicative();
    if (op == tok_plus) {
      left = binary<AddExpression>(left, right, at);
    } else if (op == tok_minus) {
      left = binary<SubExpression>(left, right, at);
    } else {
      left = binary<BitOrExpression>(left, right, at);
    }
  }
  return left;
}

// "&" and "^" rank with "*" and "/", so "a | b & c" groups as a | (b & c), while "a & b * c"
// groups as (a & b) * c.
Expression* query_compiler::multiplicative() {
  Expression* left = unary();
  while (token_ == tok_mul || token_ == tok_div || token_ == tok_bit_and || token_ == tok_bit_xor) {
    const token op = token_;
    const int at = offset(token_start_);
    next();
    Expression* right = unary();
    if (op == tok_mul) {
      left = binary<MulExpression>(left, right, at);
    } else if (op == tok_div) {
      left = binary<DivExpression>(left, right, at);
    } else if (op == tok_bit_and) {
      left = binary<BitAndExpression>(left, right, at);
    } else {
      left = binary<BitXorExpression>(left, right, at);
    }
  }
  return left;
}

// Parses one operand with its prefixes. Every recursion of the parser passes through here, so
// nesting_ bounds the stack used: "((a))" reaches 3, one for each parenthesis and one for a. The
// guard counts down on return and on exceptions alike.
Expression* query_compiler::unary() {
  const int at = offset(token_start_);
  if (nesting_ >= max_nesting) throw CompileException(at);
  struct nesting_guard {
    int& n;
    explicit nesting_guard(int& n) : n(n) { n++; }
    ~nesting_guard() { n--; }
  } guard(nesting_);
  switch (token_) {
    case tok_lpar: {
      next();
      Expression* e = disjunction();
      // The error points at the opening parenthesis that has no partner.
      if (token_ != tok_rpar) throw CompileException(at);
      next();
      return e;
    }
    case tok_minus: {
      next();
      Expression* operand = unary();
      auto* node = scope_->make<NegExpression>(operand);
      limit_depth(node, operand->depth + 1, at);
      return node;
    }
    case tok_plus:
      next();
      return unary();
    case tok_not: {
      next();
      // A prefix takes only the next operand: "not a = b" parses as (not a) = b, so negating a
      // comparison takes parentheses.
      Expression* operand = unary();
      auto* node = scope_->make<NotCondition>(operand);
      limit_depth(node, operand->depth + 1, at);
      return node;
    }
    case tok_bit_not: {
      next();
      Expression* operand = unary();
      auto* node = scope_->make<BitNotExpression>(operand);
      limit_depth(node, operand->depth + 1, at);
      return node;
    }
    case tok_string: {
      // Done before next(), since scanning another string overwrites string_value_.
      const wide_text t = scope_->make_text(string_value_.data(), string_value_.size());
      Expression* e = scope_->make<LiteralExpression>(scope_->make<StringValue>(t));
      next();
      return e;
    }
    case tok_integer: {
      Expression* e = scope_->make<LiteralExpression>(scope_->make<IntValue>(integer_value_));
      next();
      return e;
    }
    case tok_real: {
      Expression* e = scope_->make<LiteralExpression>(scope_->make<RealValue>(real_value_));
      next();
      return e;
    }
    case tok_identifier: {
      Expression* e = variable();
      next();
      return e;
    }
    default:
      // No operand starts with this token. The position is where its scan began, before any
      // blanks: in "a + )" that is 3, right behind the plus.
      throw CompileException(offset(scan_start_));
  }
}

// Enters the full name as a leaf and each dotted prefix as a path, longest first; the expression
// refers to the leaf only. Has to run before next() replaces identifier_.
Expression* query_compiler::variable() {
  // a.b.c is a leaf; a.b and a are paths that binding follows through references.
  binding* leaf = scope_->enter(identifier_, identifier_length_, true);
  for (std::size_t n = identifier_length_; n > 0;) {
    const void* dot = std::memchr(identifier_, '.', n);
    if (dot == nullptr) break;
    // The last '.' before n.
    std::size_t cut = n;
    while (cut > 0 && identifier_[cut - 1] != '.') cut--;
    if (cut == 0) break;
    // Cuts off the last dot and what follows: "a.b.c" has n = 5 and cut = 4, so "a.b" (3) is
    // entered, then "a" (1), where no dot is left.
    n = cut - 1;
    scope_->enter(identifier_, n, false);
  }
  return scope_->make<VarExpression>(leaf);
}

// Entry point for one text. The compiler object is temporary; the nodes are made through context,
// so the result depends on it and not on the compiler.
Condition* compile(const char* text, std::size_t length, query_context& context) {
  query_compiler compiler(text, length, context);
  return compiler.compile();
}

}  // namespace tarvo
