// Class and field descriptors of the client library: the description of every persistent
// class, the process-wide registry of those descriptions, the stored descriptor built from
// them, packing and unpacking of object records and conversion of records stored with an
// older layout. Descriptors are built at start-up (not synchronised); once built they are
// read-only, and pack/unpack may run on any thread holding the global object lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "protocol/class_descriptor_format.h"
#include "tarvo/object.h"

namespace tarvo {

// Field flag: a reference that must not be null when packed.
inline constexpr std::uint32_t fld_not_null = 1;
// Field flag of a string field: in memory a std::string holding UTF-8, constructed and
// destroyed with its instance (stored as 16-bit characters like db_string; a stored null
// string reads as empty). A stored string holds at most 65534 characters.
inline constexpr std::uint32_t fld_std_string = 2;

inline constexpr bool IS_SCALAR(unsigned type) {
  return type == fld_signed_integer || type == fld_unsigned_integer || type == fld_real;
}

// In-memory form of a string field: 16-bit characters with a terminating 0; length counts the
// terminator (0 for a null string). The instance owns the characters (new[]); the object
// destructor frees them.
struct db_string {
  char16_t* chars = nullptr;
  std::uint32_t length = 0;
};
// In-memory form of a raw binary field, owned by the instance like db_string.
struct db_binary {
  std::uint8_t* data = nullptr;
  std::uint32_t length = 0;
};

// Sets a string field to text (empty text: an empty, non-null string), freeing the old one.
void set_string(db_string& s, const std::u16string& text);
void set_null_string(db_string& s);
std::u16string string_value(const db_string& s);
void set_binary(db_binary& b, const void* data, std::uint32_t length);

// Where and how a field is stored.
struct field_location {
  std::uint16_t type = 0;
  std::uint32_t size = 0;     // stored size of one item
  std::uint32_t n_items = 0;  // 0 marks the varying component
};

class field_descriptor {
 public:
  // A plain field: name, in-memory item size, number of items (0 = varying component),
  // in-memory offset, type (fld_reference ... fld_raw_binary), flags.
  field_descriptor(std::string name, std::uint32_t size, std::uint32_t n_items,
                   std::ptrdiff_t offset, std::uint16_t type, std::uint32_t flags = 0);
  // A structure field with its components.
  field_descriptor(std::string name, std::uint32_t size, std::uint32_t n_items,
                   std::ptrdiff_t offset, std::vector<field_descriptor> components,
                   std::uint32_t flags = 0);

  std::vector<field_descriptor> components;
  std::string f_name;
  std::uint16_t type = 0;
  std::uint32_t size = 0;      // in-memory size of one item
  std::uint32_t n_items = 1;   // 0 = varying component
  std::ptrdiff_t offset = 0;   // -1: stored field the program no longer has
  field_location loc;          // the stored form
  std::uint32_t n_refs = 0;    // references in one item of a structure
  std::uint32_t flags = 0;
};

// Results of decoding stored descriptors and object records that came from a server.
// Values are stable; never renumber.
enum class record_status : int {
  ok = 0,
  truncated = 1,            // the record ends before its fields do
  size_mismatch = 2,        // data size below the fixed size or not a whole number of elements
  bad_descriptor = 3,       // a stored descriptor that cannot describe this class
  incompatible_field = 4,   // a stored field whose type cannot be read into the program's
  unknown_class = 5,        // the program has no class of the stored name
  unknown_storage = 6,      // a reference names a storage the database does not have
  transport_failed = 7,     // the request for the descriptor got no answer
};
const char* record_status_text(record_status s);

// Given by the loader: the handle for a reference (sid, opid) found while unpacking, with one
// reference counted for the field; null when the storage is unknown.
using reference_resolver = std::function<hnd*(sid_t sid, opid_t opid)>;
// Called by pack for a referenced object that has no opid yet; gives it one, or reports to
// its caller that it could not (the server refused or the connection broke): pack then
// writes a null reference and the caller must not send the record.
using persist_function = std::function<void(hnd* referenced, hnd* parent)>;

// Makes a fresh zero-filled instance for a handle with n_varying elements.
using instance_constructor = object* (*)(hnd* h, class_descriptor* desc, std::size_t n_varying);

class class_descriptor {
 public:
  // REQUIRES: no other descriptor of this name. The stored descriptor is built now, or when
  // the base class's is built, so descriptors may be declared in any order.
  class_descriptor(std::string name, std::size_t instance_size, metaobject* default_mop,
                   instance_constructor constructor, std::vector<field_descriptor> fields,
                   class_descriptor* base_class = nullptr, std::uint32_t flags = 0);
  ~class_descriptor();
  class_descriptor(const class_descriptor&) = delete;
  class_descriptor& operator=(const class_descriptor&) = delete;

  // The registered descriptor of this name, or null.
  static class_descriptor* find(const char* name);
  // ELF hash of a name, bytes taken as signed characters.
  static std::uint32_t hash_name(const char* name);
  static constexpr std::size_t registry_buckets = 1041;

  // Number of varying elements of an instance of `size` bytes.
  std::size_t n_varying_of(std::size_t size) const;
  // Bytes that pack writes after the 16-byte record header for obj.
  std::uint32_t packed_size(const object* obj) const;
  // Writes the record for h's copy into out (16 + packed_size bytes): +4 opid, +8 cpid,
  // +12 size; +0 is left to the caller. Referenced objects without an opid are first given
  // one through persist (null when persist could not give one). REQUIRES: a copy present,
  // non-null fields where fld_not_null.
  void pack(std::uint8_t* out, hnd* h, const persist_function& persist) const;
  // Builds a new instance for h from a record's data (not yet put into the handle). With
  // an error the instance is not made.
  [[nodiscard]] record_status unpack(const std::uint8_t* data, std::uint32_t data_size,
                                     cpid_t record_cpid, hnd* h,
                                     const reference_resolver& resolve,
                                     object** out) const;
  // Drops the references and frees the strings and binaries held by an instance's fields.
  void release_fields(object* obj) const;

  // A conversion descriptor that reads records stored with `stored` into this class, or an
  // error when a stored field cannot be read into the program's field of the same name.
  [[nodiscard]] record_status make_conversion(const dbs_class_descriptor& stored,
                                              cpid_t current_cpid,
                                              std::unique_ptr<class_descriptor>* out) const;
  bool is_conversion() const { return program != this; }

  std::string cls_name;
  std::uint32_t index = 0;
  class_descriptor* base_class = nullptr;
  instance_constructor constructor = nullptr;
  metaobject* mop = nullptr;
  class_descriptor* derived = nullptr;       // first class waiting for / derived from this one
  class_descriptor* next_sibling = nullptr;
  std::uint32_t flags = 0;
  std::uint32_t packed_fixed_size = 0;
  std::uint32_t packed_varying_size = 0;
  std::uint32_t n_fixed_refs = 0;
  std::uint32_t n_varying_refs = 0;
  std::size_t fixed_size = 0;    // in memory
  std::size_t varying_size = 0;  // in memory, one element
  bool has_strings = false;
  cpid_t cpid = 0;               // 0 for a program class
  const class_descriptor* program = this;
  std::unique_ptr<dbs_class_descriptor> dbs_desc;
  class_descriptor* chain = nullptr;  // registry bucket chain
  std::vector<field_descriptor> fields;  // the base class structure first, then own fields
  field_descriptor* varying = nullptr;

 private:
  struct conversion_tag {};
  explicit class_descriptor(conversion_tag) {}
  void build_stored_descriptor();
  bool registered_ = false;
};

// The built-in classes "object" and "storage_root" (cpid 1 always denotes storage_root).
class_descriptor& object_class();
class_descriptor& storage_root_class();

}  // namespace tarvo
