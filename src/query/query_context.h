// query_context: the state of one query: its arena, the bindings of its identifiers, the
// objects loaded while an object is evaluated, and the flags. The compiler fills it; then for
// every object: set_mark, bind_object, check, reset. One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "protocol/class_descriptor_format.h"
#include "query/query_arena.h"
#include "query/query_object_source.h"
#include "query/query_value.h"

namespace tarvo {

// Query flags (byte 1 of the query request).
inline constexpr std::uint8_t qf_backward = 0x01;
inline constexpr std::uint8_t qf_send_loaded = 0x02;
inline constexpr std::uint8_t qf_ignore_case = 0x04;
inline constexpr std::uint8_t qf_send_members = 0x08;

// An identifier of the query, or a prefix of one ("a" and "a.b" for "a.b.c").
struct binding {
  binding* next = nullptr;       // in its bucket
  binding* next_leaf = nullptr;  // in the context's list of every binding
  std::uint32_t hash = 0;
  const Value* value = nullptr;  // the null value until bound
  bool path = false;             // some identifier continues it with '.'
  bool leaf = false;             // an identifier of the text itself
  std::size_t length = 0;
  const char* name = nullptr;    // in the arena, terminated
};

// An object read to follow a path (sent to the client under qf_send_loaded).
struct loaded_object {
  loaded_object* next = nullptr;
  std::uint32_t opid = 0;
  std::uint16_t cpid = 0;
  std::uint32_t size = 0;
  const std::uint8_t* data = nullptr;
};

class query_context {
 public:
  static constexpr std::size_t n_buckets = 101;
  // Longest identifier (and so the longest field name that can have a binding).
  static constexpr std::size_t max_name = 255;
  // Nesting of paths and structures followed while one object is bound.
  static constexpr int max_bind_depth = 16;

  // source may be null: paths and nested sets then find no objects.
  query_context(query_object_source* source, std::uint8_t flags);
  ~query_context();
  query_context(const query_context&) = delete;
  query_context& operator=(const query_context&) = delete;

  std::uint8_t flags() const { return flags_; }
  bool ignore_case() const { return (flags_ & qf_ignore_case) != 0; }
  query_object_source* source() const { return source_; }

  void* allocate(std::size_t size) { return arena_.allocate(size); }
  template <class T, class... A>
  T* make(A&&... args) {
    return new (arena_.allocate(sizeof(T))) T(std::forward<A>(args)...);
  }
  // An arena copy of n characters.
  wide_text make_text(const char16_t* chars, std::size_t n);

  // Enters a name (compiler): returns its binding, made if new; `leaf` marks an identifier
  // of the text, otherwise the name is a path prefix. REQUIRES: length <= max_name.
  binding* enter(const char* name, std::size_t length, bool leaf);
  binding* find(const char* name, std::size_t length) const;
  bool has_bindings() const { return all_ != nullptr; }

  // A context for the right side of contains, owned by this one.
  query_context* make_nested();

  void set_mark() { arena_.set_mark(); }
  // Frees the arena back to the mark, empties the loaded objects and unbinds every name.
  void reset();

  // Binds the fields of one object's bytes to the identifiers that name them. Raises
  // ObjectFormatException when a field lies outside the bytes, QueryLimitException when
  // paths or structures nest too deeply.
  void bind_object(const std::uint8_t* data, std::size_t size, std::uint16_t cpid);

  // Objects read for paths since the last reset, in load order.
  const loaded_object* loaded() const { return loaded_first_; }

 private:
  struct cursor;
  void bind_fields(const dbs_class_descriptor& d, std::size_t first, cursor& cur, char* name,
                   std::size_t prefix, bool named, int depth);
  void bind_field(const dbs_class_descriptor& d, std::size_t i, cursor& cur, char* name,
                  std::size_t prefix, bool named, int depth);
  void follow_path(std::uint32_t opid, char* name, std::size_t length, int depth);
  void bind_object_at(const std::uint8_t* data, std::size_t size, std::uint16_t cpid, char* name,
                      std::size_t prefix, int depth);
  const Value* make_string(const std::uint8_t* chars, std::size_t n, bool wide);

  query_arena arena_;
  binding* all_ = nullptr;
  loaded_object* loaded_first_ = nullptr;
  loaded_object* loaded_last_ = nullptr;
  query_object_source* const source_;
  const std::uint8_t flags_;
  binding* buckets_[n_buckets] = {};
  std::vector<std::unique_ptr<query_context>> nested_;
  std::vector<std::uint8_t> scratch_;
};

}  // namespace tarvo
