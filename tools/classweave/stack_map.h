// StackMapTable frames of a method: decoding the compressed forms into full frames and
// writing them back as full frames at new offsets. Stateless: safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::classweave {

inline constexpr uint8_t vt_top = 0, vt_integer = 1, vt_float = 2, vt_double = 3, vt_long = 4,
                         vt_null = 5, vt_uninitialized_this = 6, vt_object = 7,
                         vt_uninitialized = 8;

// One verification type. An object type carries either a constant-pool index (`data`) or,
// when it does not come from the class file, the class name to be entered into the pool.
struct verification_type {
  uint8_t tag = vt_top;
  uint16_t data = 0;  // pool index of vt_object, code offset of vt_uninitialized
  std::string name;   // vt_object with data == 0
  bool operator==(const verification_type&) const = default;
};

struct stack_frame {
  uint32_t offset = 0;
  std::vector<verification_type> locals;  // long and double take one entry, two slots
  std::vector<verification_type> stack;
};

// The frame a method starts with: `this` (uninitialized in a constructor of any class but
// java/lang/Object) and the arguments. Empty when the descriptor is malformed.
std::optional<std::vector<verification_type>> initial_locals(std::string_view descriptor,
                                                             bool is_static,
                                                             bool is_constructor,
                                                             uint16_t this_class,
                                                             bool this_is_object);

// Decodes the body of a StackMapTable attribute (after its length). Empty when the body is
// malformed or a frame lies outside the code.
std::optional<std::vector<stack_frame>> decode_stack_map(const uint8_t* body, size_t len,
                                                         std::vector<verification_type> initial,
                                                         uint32_t code_length);

// Slots taken by a locals list (long and double count two).
size_t slot_count(const std::vector<verification_type>& locals);

// Encodes frames (sorted by strictly increasing offset) as a StackMapTable body of full
// frames. `class_index` gives the pool index of a class named by a vt_object without one.
std::vector<uint8_t> encode_stack_map(const std::vector<stack_frame>& frames,
                                      const std::function<uint16_t(std::string_view)>& class_index);

}  // namespace tarvo::classweave
