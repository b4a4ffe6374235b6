// Evaluation of the expression tree, and the walk of a nested set for contains.
#include "query/query_expression.h"

#include <unordered_set>
#include <vector>

#include "query/query_exception.h"

namespace tarvo::Query {

namespace {

// Load flag of an owner read to walk its set.
constexpr int owner_load_flags = 0x10;

}  // namespace

const Value* Expression::evaluate(query_context&) const { return NullValue::instance(); }
bool Expression::check(query_context&) const { return false; }
const Value* Condition::evaluate(query_context&) const { return NullValue::instance(); }

const Value* VarExpression::evaluate(query_context&) const { return var->value; }
const Value* NegExpression::evaluate(query_context& c) const { return operand->evaluate(c)->neg(c); }
const Value* BitNotExpression::evaluate(query_context& c) const {
  return operand->evaluate(c)->bit_not(c);
}

#define TARVO_QUERY_APPLY(name, base, result, method, op) \
  result name::method(query_context& c) const {           \
    const Value* l = left->evaluate(c);                   \
    return l->op(c, right->evaluate(c));                  \
  }
TARVO_QUERY_OPERATORS(TARVO_QUERY_APPLY)
#undef TARVO_QUERY_APPLY

bool NotCondition::check(query_context& c) const { return !operand->check(c); }

bool AndCondition::check(query_context& c) const {
  const Expression* e = this;
  while (const auto* a = dynamic_cast<const AndCondition*>(e)) {
    if (!a->left->check(c)) return false;
    e = a->right;
  }
  return e->check(c);
}

bool OrCondition::check(query_context& c) const {
  const Expression* e = this;
  while (const auto* o = dynamic_cast<const OrCondition*>(e)) {
    if (o->left->check(c)) return true;
    e = o->right;
  }
  return e->check(c);
}

bool ContainsCondition::check(query_context& c) const {
  const Value* v = left->evaluate(c);
  query_object_source* src = c.source();
  if (v->isNull() || src == nullptr) return false;
  // A reference yields sid * 2^32 + opid: the owner is taken from this storage.
  const std::uint32_t owner = std::uint32_t(std::uint64_t(v->toInt(c)));
  if (owner == 0) return false;
  const std::uint16_t own = src->storage_id();
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> member_bytes;
  std::uint16_t cpid = 0;
  if (!src->read_object(owner, owner_load_flags, cpid, bytes)) return false;
  if (references_of(*src, cpid, bytes) < set_layout::owner_references) return false;
  object_reference next = reference_at(bytes, set_layout::first);
  // A chain that comes back to an element would never end: meeting one twice ends the walk.
  std::unordered_set<std::uint32_t> seen;
  query_context& nc = *nested_context;
  nc.set_mark();
  while (next.opid != 0 && next.sid == own) {
    if (!seen.insert(next.opid).second) return false;
    if (!src->read_object(next.opid, 0, cpid, bytes)) return false;
    if (references_of(*src, cpid, bytes) < set_layout::element_references) return false;
    const object_reference member = reference_at(bytes, set_layout::member);
    next = reference_at(bytes, set_layout::next);
    if (member.opid == 0 || member.sid != own) continue;
    std::uint16_t member_cpid = 0;
    if (!src->read_object(member.opid, 0, member_cpid, member_bytes)) continue;
    bool hit = false;
    try {
      nc.bind_object(member_bytes.data(), member_bytes.size(), member_cpid);
      hit = nested->check(nc);
    } catch (const QueryServerException&) {
      // As at the top level: a member whose evaluation fails does not match.
      hit = false;
    }
    nc.reset();
    if (hit) return true;
  }
  return false;
}

}  // namespace tarvo::Query
