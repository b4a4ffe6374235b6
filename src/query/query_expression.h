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
TARVO_QUERY_NODE(NotCondition, UnaryCondition, bool, check)

// and / or chains are kept leaning to the right and walked in a loop, so that a long list of
// alternatives costs no stack.
TARVO_QUERY_NODE(AndCondition, BinaryCondition, bool, check)
TARVO_QUERY_NODE(OrCondition, BinaryCondition, bool, check)

// The operator nodes, whose `method` is the left operand's operation `op` with the right one:
// X(name, base, result, method, op) for each.
#define TARVO_QUERY_OPERATORS(X)                                         \
  X(AddExpression, BinaryExpression, const Value*, evaluate, add)        \
  X(SubExpression, BinaryExpression, const Value*, evaluate, sub)        \
  X(MulExpression, BinaryExpression, const Value*, evaluate, mul)        \
  X(DivExpression, BinaryExpression, const Value*, evaluate, div)        \
  X(BitAndExpression, BinaryExpression, const Value*, evaluate, bit_and) \
  X(BitOrExpression, BinaryExpression, const Value*, evaluate, bit_or)   \
  X(BitXorExpression, BinaryExpression, const Value*, evaluate, bit_xor) \
  X(EqCondition, BinaryCondition, bool, check, eq)                       \
  X(NeCondition, BinaryCondition, bool, check, ne)                       \
  X(GtCondition, BinaryCondition, bool, check, gt)                       \
  X(GeCondition, BinaryCondition, bool, check, ge)                       \
  X(LtCondition, BinaryCondition, bool, check, lt)                       \
  X(LeCondition, BinaryCondition, bool, check, le)                       \
  X(LikeCondition, BinaryCondition, bool, check, like)

#define TARVO_QUERY_OPERATOR_NODE(name, base, result, method, op) \
  TARVO_QUERY_NODE(name, base, result, method)
TARVO_QUERY_OPERATORS(TARVO_QUERY_OPERATOR_NODE)
#undef TARVO_QUERY_OPERATOR_NODE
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
