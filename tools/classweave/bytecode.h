// Facts about the JVM instruction set and type descriptors that the rewriter needs:
// instruction lengths, operand-stack effects in words, descriptor word counts.
// Pure functions over immutable tables: safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarvo::classweave {

namespace op {
inline constexpr uint8_t aload = 0x19, aload_0 = 0x2a, istore = 0x36, iload = 0x15;
inline constexpr uint8_t iconst_0 = 0x03, iconst_1 = 0x04, iconst_2 = 0x05, iconst_3 = 0x06,
                         iconst_5 = 0x08, bipush = 0x10;
inline constexpr uint8_t pop = 0x57, pop2 = 0x58, dup = 0x59, dup_x1 = 0x5a, dup_x2 = 0x5b,
                         dup2 = 0x5c, dup2_x1 = 0x5d, dup2_x2 = 0x5e, swap = 0x5f;
inline constexpr uint8_t ifeq = 0x99, if_acmpne = 0xa6, goto_near = 0xa7, jsr = 0xa8, ret = 0xa9,
                         tableswitch = 0xaa, lookupswitch = 0xab, ireturn = 0xac, lreturn = 0xad,
                         freturn = 0xae, dreturn = 0xaf, areturn = 0xb0, return_void = 0xb1;
inline constexpr uint8_t getstatic = 0xb2, putstatic = 0xb3, getfield = 0xb4, putfield = 0xb5,
                         invokevirtual = 0xb6, invokespecial = 0xb7, invokestatic = 0xb8,
                         invokeinterface = 0xb9, invokedynamic = 0xba, new_object = 0xbb,
                         athrow = 0xbf, wide = 0xc4, multianewarray = 0xc5, ifnull = 0xc6,
                         ifnonnull = 0xc7, goto_w = 0xc8, jsr_w = 0xc9;
}  // namespace op

// Length in bytes of the instruction at code[pos] (pos is its offset from the code start,
// which matters for the switch padding). Empty when the opcode is unknown or the
// instruction runs past `len`.
std::optional<size_t> instruction_length(const uint8_t* code, size_t len, size_t pos);

// Fixed operand-stack effect in words of an opcode whose effect does not depend on the
// constant pool (pops, pushes). Returns false for field, method, multianewarray, dup-family
// and swap instructions, which the caller handles itself.
bool fixed_stack_effect(uint8_t opcode, int& pops, int& pushes);

// True for the instructions after which control does not fall through or that end a
// basic block: every branch, switch, return, athrow, jsr and ret.
bool ends_block(uint8_t opcode);
bool is_return(uint8_t opcode);
// if*, goto, jsr, ifnull, ifnonnull with a 16-bit offset.
bool is_short_branch(uint8_t opcode);

// Number of argument words of a method descriptor "(...)R" (J and D count 2). Empty when
// the descriptor is malformed.
std::optional<int> argument_words(std::string_view descriptor);
// Words of a field type or of a method's result (V 0, J and D 2, others 1).
int value_words(std::string_view field_or_method_descriptor);
// Return type part of a method descriptor (after ')'); empty view if malformed.
std::string_view result_type(std::string_view method_descriptor);

}  // namespace tarvo::classweave
