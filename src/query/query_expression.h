// The expression tree of a compiled condition (namespace Query). Nodes live in their query
// context's arena and are never freed singly; a compiled tree is read-only, and is evaluated
// by one thread at a time together with its context.
#pragma once

#include "query/query_context.h"
#include "query/query_value.h"

namespace tarvo::Query {

class Expression {
 public:
  // The node's value; a condition's value is the null value.
  virtual const Value* evaluate(query_context& c) const;
  // Whether the node holds; a plain expression never does.
  virtual bool check(query_context& c) const;
  virtual bool is_condition() const { return false; }
  virtual ~Expression() = default;

  // Frames that evaluating the node takes, counted by the compiler to bound recursion.
  unsigned depth = 1;
};

class Condition : public Expression {
 public:
  const Value* evaluate(query_context& c) const override;
  bool is_condition() const override { return true; }
};

class LiteralExpression final : public Expression {
 public:
  explicit LiteralExpression(const Value* v) : value(v) {}
  const Value* evaluate(query_context&) const override { return value; }
  const Value* const value;
};

class VarExpression final : public Expression {
 public:
  explicit VarExpression(binding* b) : var(b) {}
  const Value* evaluate(query_context& c) const override;
  binding* const var;
};

class UnaryExpression : public Expression {
 public:
  explicit UnaryExpression(Expression* operand) : operand(operand) {}
  Expression* const operand;
};

class BinaryExpression : public Expression {
 public:
  BinaryExpression(Expression* left, Expression* right) : left(left), right(right) {}
  Expression* const left;
  Expression* right;  // the compiler extends and/or chains through it
};

#define TARVO_QUERY_UNARY(name)                                  \
  class name final : public UnaryExpression {                    \
   public:                                                       \
    using UnaryExpression::UnaryExpression;                      \
    const Value* evaluate(query_context& c) const override;      \
  };
#define TARVO_QUERY_BINARY(name)                                 \
  class name final : public BinaryExpression {                   \
   public:                                                       \
    using BinaryExpression::BinaryExpression;                    \
    const Value* evaluate(query_context& c) const override;      \
  };

TARVO_QUERY_UNARY(NegExpression)
TARVO_QUERY_UNARY(BitNotExpression)
TARVO_QUERY_BINARY(AddExpression)
TARVO_QUERY_BINARY(SubExpression)
TARVO_QUERY_BINARY(MulExpression)
TARVO_QUERY_BINARY(DivExpression)
TARVO_QUERY_BINARY(BitAndExpression)
TARVO_QUERY_BINARY(BitOrExpression)
TARVO_QUERY_BINARY(BitXorExpression)

#undef TARVO_QUERY_UNARY
#undef TARVO_QUERY_BINARY

class NotCondition final : public Condition {
 public:
  explicit NotCondition(Expression* operand) : operand(operand) {}
  bool check(query_context& c) const override;
  Expression* const operand;
};

class BinaryCondition : public Condition {
 public:
  BinaryCondition(Expression* left, Expression* right) : left(left), right(right) {}
  Expression* const left;
  Expression* right;  // the compiler extends and/or chains through it
};

// and / or chains are kept leaning to the right and walked in a loop, so that a long list of
// alternatives costs no stack.
class AndCondition final : public BinaryCondition {
 public:
  using BinaryCondition::BinaryCondition;
  bool check(query_context& c) const override;
};

class OrCondition final : public BinaryCondition {
 public:
  using BinaryCondition::BinaryCondition;
  bool check(query_context& c) const override;
};

#define TARVO_QUERY_COMPARISON(name)                 \
  class name final : public BinaryCondition {        \
   public:                                           \
    using BinaryCondition::BinaryCondition;          \
    bool check(query_context& c) const override;     \
  };

TARVO_QUERY_COMPARISON(EqCondition)
TARVO_QUERY_COMPARISON(NeCondition)
TARVO_QUERY_COMPARISON(GtCondition)
TARVO_QUERY_COMPARISON(GeCondition)
TARVO_QUERY_COMPARISON(LtCondition)
TARVO_QUERY_COMPARISON(LeCondition)
TARVO_QUERY_COMPARISON(LikeCondition)

#undef TARVO_QUERY_COMPARISON

// left contains (nested): whether some member of the set that left names satisfies the
// nested expression, evaluated in the nested context on each member's object.
class ContainsCondition final : public Condition {
 public:
  ContainsCondition(Expression* left, Expression* nested, query_context* nested_context)
      : left(left), nested(nested), nested_context(nested_context) {}
  bool check(query_context& c) const override;
  Expression* const left;
  Expression* const nested;
  query_context* const nested_context;
};

}  // namespace tarvo::Query
