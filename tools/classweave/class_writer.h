// Assembles the rewritten form of one class file: the added constant-pool entries and
// marker, the added constructor, and every method's Code attribute with its exception
// table, line and variable tables and stack map frames moved to the new offsets.
// Not thread-safe: it reads and updates the model of its weaver.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "class_model.h"
#include "method_rewriter.h"

namespace tarvo::classweave {

class class_weaver;

class class_writer {
 public:
  class_writer(class_weaver& weaver, class_record& cls) : w_(weaver), c_(cls) {}

  // Builds the new class file into `out`. False with a reason when the class cannot be
  // rewritten soundly; nothing is written anywhere in that case.
  [[nodiscard]] bool build(std::vector<uint8_t>& out, std::string& error);

 private:
  struct new_entry {
    uint8_t tag = 0;
    uint16_t a = 0, b = 0;
    std::string text;
  };
  uint16_t add(new_entry e);
  uint16_t utf8(std::string_view s) { return add({tag_utf8, 0, 0, std::string(s)}); }
  uint16_t klass(uint16_t name) { return add({tag_class, name, 0, {}}); }
  uint16_t nat(uint16_t name, uint16_t desc) { return add({tag_name_and_type, name, desc, {}}); }
  uint16_t ref(uint8_t tag, uint16_t cls, uint16_t nt) { return add({tag, cls, nt, {}}); }
  // Index of a Class entry for `name`, reusing one that exists.
  uint16_t class_index(std::string_view name);
  uint16_t utf8_index(std::string_view s);

  [[nodiscard]] bool write_code(method_record& m, std::vector<uint8_t>& out, std::string& error);

  class_weaver& w_;
  class_record& c_;
  rewrite_refs refs_;
  std::vector<new_entry> added_;
  bool overflow_ = false;
};

}  // namespace tarvo::classweave
