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

// The operand of a unary expression or condition.
template <class Base>
class unary_node : public Base {
 public:
  explicit unary_node(Expression* operand) : operand(operand) {}
  Expression* const operand;
};
using UnaryExpression = unary_node<Expression>;
using UnaryCondition = unary_node<Condition>;

// The two operands of a binary expression or condition.
template <class Base>
class binary_node : public Base {
 public:
  binary_node(Expression* left, Expression* right) : left(left), right(right) {}
  Expression* const left;
  Expression* right;  // the compiler extends and/or chains through it
};
using BinaryExpression = binary_node<Expression>;
using BinaryCondition = binary_node<Condition>;

// A node kind that adds nothing to its base but what `method` computes.
#define TARVO_QUERY_NODE(name, base, result, method) \
  class name final : public base {                   \
   public:                                           \
    using base::base;                                \
    result method(query_context& c) const override;  \
  };

TARVO_QUERY_NODE(NegExpression, UnaryExpression, const Value*, evaluate)
TARVO_QUERY_NODE(BitNotExpression, UnaryExpression, const Value*, evaluate)
TARVO_QUERY_NODE(AddExpression, BinaryExpression, const Value*, evaluate)
TARVO_QUERY_NODE(SubExpression, BinaryExpression, const Value*, evaluate)
TARVO_QUERY_NODE(MulExpression, BinaryExpression, const Value*, evaluate)
TARVO_QUERY_NODE(DivExpression, BinaryExpression, const Value*, evaluate)
TARVO_QUERY_NODE(BitAndExpression, BinaryExpression, const Value*, evaluate)
TARVO_QUERY_NODE(BitOrExpression, BinaryExpression, const Value*, evaluate)
TARVO_QUERY_NODE(BitXorExpression, BinaryExpression, const Value*, evaluate)

TARVO_QUERY_NODE(NotCondition, UnaryCondition, bool, check)

// and / or chains are kept leaning to the right and walked in a loop, so that a long list of
// alternatives costs no stack.
TARVO_QUERY_NODE(AndCondition, BinaryCondition, bool, check)
TARVO_QUERY_NODE(OrCondition, BinaryCondition, bool, check)

TARVO_QUERY_NODE(EqCondition, BinaryCondition, bool, check)
TARVO_QUERY_NODE(NeCondition, BinaryCondition, bool, check)
TARVO_QUERY_NODE(GtCondition, BinaryCondition, bool, check)
TARVO_QUERY_NODE(GeCondition, BinaryCondition, bool, check)
TARVO_QUERY_NODE(LtCondition, BinaryCondition, bool, check)
TARVO_QUERY_NODE(LeCondition, BinaryCondition, bool, check)
TARVO_QUERY_NODE(LikeCondition, BinaryCondition, bool, check)

#undef TARVO_QUERY_NODE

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
