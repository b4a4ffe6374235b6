// In-memory model of the Java classes that classweave loads: constant pool, fields,
// methods with their call records, superclass links, and the class-name table.
// Not thread-safe: one run of the tool owns its model and uses it from one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::classweave {

inline constexpr uint8_t tag_utf8 = 1, tag_integer = 3, tag_float = 4, tag_long = 5,
                         tag_double = 6, tag_class = 7, tag_string = 8, tag_fieldref = 9,
                         tag_methodref = 10, tag_interface_methodref = 11,
                         tag_name_and_type = 12, tag_method_handle = 15, tag_method_type = 16,
                         tag_dynamic = 17, tag_invoke_dynamic = 18, tag_module = 19,
                         tag_package = 20;

inline constexpr uint16_t acc_public = 0x0001, acc_private = 0x0002, acc_protected = 0x0004,
                          acc_static = 0x0008, acc_transient = 0x0080,
                          acc_interface = 0x0200, acc_module = 0x8000;

inline constexpr std::string_view generator_marker = "CLASSWEAVE_GENERATOR_v1";

// One constant-pool slot. Utf8 keeps a view into the class bytes; Class keeps the name
// index in `a`; member references keep class (a) and name-and-type (b); NameAndType keeps
// name (a) and descriptor (b). The second slot of a Long or Double has tag 0.
struct cp_entry {
  uint8_t tag = 0;
  uint16_t a = 0;
  uint16_t b = 0;
  std::string_view text;
};

struct method_record;

struct call_record {
  method_record* callee = nullptr;
  bool is_virtual = false;  // anything but invokespecial
};

struct method_record {
  std::string name;
  std::string descriptor;
  uint16_t access = 0;
  bool is_static = false;
  bool is_constructor = false;
  size_t info_pos = 0;       // offset of the method_info in the class bytes
  size_t info_end = 0;       // offset just past it
  size_t code_attr_pos = 0;  // offset of the "Code" attribute, 0 without one
  uint32_t code_length = 0;
  size_t code_pos = 0;       // offset of the first instruction
  std::vector<call_record> calls;
  // Implementations that subclasses use for this name and descriptor (this method
  // included when a subclass inherits it); a virtual call may reach any of them.
  std::vector<method_record*> overriders;
  bool mutator = false;
  bool overrides_mutator = false;
};

struct field_record {
  std::string name;
  std::string descriptor;
  uint16_t access = 0;
};

struct class_record {
  std::string file_name;
  bool from_archive = false;
  bool in_mop_list = false;
  std::string name;
  std::string super_name;  // empty without superclass
  uint16_t major_version = 0;
  uint16_t access = 0;
  uint16_t this_class = 0;
  uint16_t super_class = 0;
  uint16_t name_index = 0;
  uint16_t code_name_index = 0;  // Utf8 "Code", 0 when no method has code
  std::vector<cp_entry> pool;    // index 0 unused; size is the constant-pool count
  std::vector<uint8_t> bytes;    // the whole class file as read (fields possibly made public)
  size_t cp_end = 0;             // offset just past the constant pool
  size_t access_pos = 0;
  size_t fields_pos = 0;         // offset of fields_count
  size_t methods_pos = 0;        // offset of methods_count
  size_t attributes_pos = 0;     // offset of the class attributes_count
  std::vector<field_record> fields;
  std::vector<method_record> methods;  // every method in file order, static ones included
  bool declares_metaobject = false;    // has a non-static field named "metaobject"

  // Filled by the analysis.
  class_record* super_record = nullptr;
  class_record* root = nullptr;  // metaobject root class, null when not controlled
  bool resolved = false;
  bool resolving = false;
  bool acceptable = true;
  bool reparented = false;
  bool broken = false;  // its code could not be analysed: left unchanged

  // REQUIRES: i is a valid index of a Utf8 entry, else an empty view is returned.
  std::string_view utf8(uint16_t i) const {
    return i < pool.size() && pool[i].tag == tag_utf8 ? pool[i].text : std::string_view();
  }
  bool is_utf8(uint16_t i) const { return i < pool.size() && pool[i].tag == tag_utf8; }
  // Name of the class named by Class entry i; empty when i is not a Class.
  std::string_view class_name(uint16_t i) const {
    return i < pool.size() && pool[i].tag == tag_class ? utf8(pool[i].a) : std::string_view();
  }
  bool already_rewritten() const {
    return pool.size() > 1 && pool.back().tag == tag_utf8 && pool.back().text == generator_marker;
  }
  const method_record* find_own_method(std::string_view n, std::string_view d) const;
};

// All loaded classes: the list in load order plus the 117-bucket name table.
class class_table {
 public:
  // Takes ownership; the newest class wins a name lookup.
  class_record* add(std::unique_ptr<class_record> c);
  class_record* find(std::string_view name) const;
  // Classes in list order (the most recently loaded first).
  std::vector<class_record*> in_list_order() const;
  size_t size() const { return classes_.size(); }

  static uint32_t elf_hash(std::string_view s);
  static constexpr size_t bucket_count = 117;

 private:
  std::vector<std::unique_ptr<class_record>> classes_;
  std::vector<class_record*> buckets_[bucket_count];  // each chain newest first
};

}  // namespace tarvo::classweave
