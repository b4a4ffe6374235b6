// Declaring persistent classes with the C++ API: derive from persistent<T> (or
// persistent<T, Base> for a base other than tarvo::object), then name the metaobject and the
// stored fields once with TARVO_CLASS at namespace scope. The class descriptors are built
// during static initialisation; after that everything here is read-only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "tarvo/class.h"
#include "tarvo/metaobject.h"
#include "tarvo/object.h"
#include "tarvo/ref.h"

namespace tarvo::typed {

// The descriptor of T (found by argument-dependent lookup of what TARVO_CLASS defines).
template <class T>
class_descriptor& class_of() {
  return tarvo_class_of(static_cast<T*>(nullptr));
}
template <>
inline class_descriptor& class_of<object>() {
  return object_class();
}
template <>
inline class_descriptor& class_of<storage_root>() {
  return storage_root_class();
}

// Base of application classes: T is the class itself, Base the class it extends.
template <class T, class Base = object>
class persistent : public Base {
 public:
  using tarvo_base = Base;

 protected:
  // A reference to this object (for handing it to other objects from inside a method).
  ref<T> self() const { return ref<T>::from_handle(this->hnd); }
};

// How a member type is stored.
template <class M, class = void>
struct field_traits;

template <class M>
struct field_traits<M, std::enable_if_t<std::is_integral_v<M> || std::is_enum_v<M>>> {
  using U = std::conditional_t<std::is_enum_v<M>, std::underlying_type<M>, std::type_identity<M>>;
  static constexpr std::uint16_t type =
      std::is_signed_v<typename U::type> ? fld_signed_integer : fld_unsigned_integer;
  static constexpr std::uint32_t size = sizeof(M);
  static constexpr std::uint32_t n_items = 1;
};
template <class M>
struct field_traits<M, std::enable_if_t<std::is_floating_point_v<M>>> {
  static constexpr std::uint16_t type = fld_real;
  static constexpr std::uint32_t size = sizeof(M);
  static constexpr std::uint32_t n_items = 1;
};
template <class U>
struct field_traits<ref<U>> {
  static constexpr std::uint16_t type = fld_reference;
  static constexpr std::uint32_t size = sizeof(ref<U>);
  static constexpr std::uint32_t n_items = 1;
};
template <>
struct field_traits<db_string> {
  static constexpr std::uint16_t type = fld_string;
  static constexpr std::uint32_t size = sizeof(db_string);
  static constexpr std::uint32_t n_items = 1;
};
template <>
struct field_traits<std::string> {
  static constexpr std::uint16_t type = fld_string;
  static constexpr std::uint32_t size = sizeof(std::string);
  static constexpr std::uint32_t n_items = 1;
  static constexpr std::uint32_t flags = fld_std_string;
};
template <>
struct field_traits<db_binary> {
  static constexpr std::uint16_t type = fld_raw_binary;
  static constexpr std::uint32_t size = sizeof(db_binary);
  static constexpr std::uint32_t n_items = 1;
};
template <class E, std::size_t N>
struct field_traits<E[N]> {
  static constexpr std::uint16_t type = field_traits<E>::type;
  static constexpr std::uint32_t size = field_traits<E>::size;
  static constexpr std::uint32_t n_items = N * field_traits<E>::n_items;
};
template <class E, std::size_t N>
struct field_traits<std::array<E, N>> : field_traits<E[N]> {};

// Field flags of a member type: fld_std_string for std::string and arrays of it.
template <class M>
struct field_flags : std::integral_constant<std::uint32_t, 0> {};
template <>
struct field_flags<std::string> : std::integral_constant<std::uint32_t, fld_std_string> {};
template <class E, std::size_t N>
struct field_flags<E[N]> : field_flags<E> {};
template <class E, std::size_t N>
struct field_flags<std::array<E, N>> : field_flags<E> {};

template <class M>
field_descriptor make_field(const char* name, std::size_t offset) {
  using tr = field_traits<std::remove_cv_t<M>>;
  return field_descriptor(name, tr::size, tr::n_items, static_cast<std::ptrdiff_t>(offset),
                          tr::type, field_flags<std::remove_cv_t<M>>::value);
}

// A new transient instance of T with its own handle; it is stored with the first commit of
// an object that refers to it (or in the storage given by attach_to_storage).
template <class T>
ref<T> make() {
  object* obj = create_object(&class_of<T>());
  return ref<T>::from_handle(obj->hnd);
}

// Opens db from a configuration file, or from a comma-separated "host:port" list (storage 0
// first). Throws LoginRefusedException when a server refused the user name or password and
// ConnectFailedException when a server could not be reached (after db.connect_attempts tries,
// db.connect_delay seconds apart) or the file is unusable; the text says which.
void open(database& db, const std::string& config_file, const char* user = nullptr,
          const char* password = nullptr);
void open_servers(database& db, const std::string& servers, const char* user = nullptr,
                  const char* password = nullptr);

// The root of storage sid as a T. The first time, the server's empty root is replaced by a
// fresh T and committed.
hnd* root_handle(database& db, sid_t sid, class_descriptor& desc);
template <class T>
ref<T> root(database& db, sid_t sid = 0) {
  hnd* h = root_handle(db, sid, class_of<T>());
  ref<T> r = ref<T>::from_handle(h);
  release_handle(h);
  return r;
}

// A transaction bracket of the calling thread: invocations inside it commit together when
// the outermost bracket ends. Leaving the scope through an exception aborts it; leaving it
// normally without commit() or abort() commits, and throws CommitRefusedException when a
// server refused.
class transaction {
 public:
  transaction();
  ~transaction() noexcept(false);
  transaction(const transaction&) = delete;
  transaction& operator=(const transaction&) = delete;

  // Ends the bracket. True when the transaction committed (or, nested, will be committed by
  // the outer bracket); false when a server refused it (a conflict with another client):
  // its changes are then discarded and the objects are read afresh at their next use.
  // Throws ConnectionLostException when a storage's connection was gone.
  bool commit();
  // Ends the bracket and discards the changes made in it.
  void abort();

 private:
  int exceptions_;
  std::uint64_t aborted_before_;
  bool open_ = true;
};

}  // namespace tarvo::typed

// Preprocessor helpers for TARVO_CLASS.
#define TARVO_PARENS_ ()
#define TARVO_EXPAND_(...) \
  TARVO_EXPAND3_(TARVO_EXPAND3_(TARVO_EXPAND3_(TARVO_EXPAND3_(__VA_ARGS__))))
#define TARVO_EXPAND3_(...) \
  TARVO_EXPAND2_(TARVO_EXPAND2_(TARVO_EXPAND2_(TARVO_EXPAND2_(__VA_ARGS__))))
#define TARVO_EXPAND2_(...) \
  TARVO_EXPAND1_(TARVO_EXPAND1_(TARVO_EXPAND1_(TARVO_EXPAND1_(__VA_ARGS__))))
#define TARVO_EXPAND1_(...) __VA_ARGS__
#define TARVO_FOR_EACH_(m, T, ...) \
  __VA_OPT__(TARVO_EXPAND_(TARVO_FOR_EACH_HELPER_(m, T, __VA_ARGS__)))
#define TARVO_FOR_EACH_HELPER_(m, T, a, ...) \
  m(T, a) __VA_OPT__(, TARVO_FOR_EACH_AGAIN_ TARVO_PARENS_(m, T, __VA_ARGS__))
#define TARVO_FOR_EACH_AGAIN_() TARVO_FOR_EACH_HELPER_
#define TARVO_FIELD_(T, name) \
  ::tarvo::typed::make_field<decltype(T::name)>(#name, offsetof(T, name))

// TARVO_CLASS(class, metaobject, field, ...): registers class (declared as
// `class T : public tarvo::typed::persistent<T[, Base]>`) with its default metaobject (one of
// tarvo::mop::...) and its stored fields, in the class's namespace. Field types: integers,
// enums, floating point, ref<U>, db_string, db_binary, and fixed arrays of these.
#define TARVO_CLASS(T, MOP, ...)                                                                 \
  _Pragma("GCC diagnostic push")                                                                 \
      _Pragma("GCC diagnostic ignored \"-Winvalid-offsetof\"") inline ::tarvo::class_descriptor& \
      tarvo_class_of(T*) {                                                                       \
    static ::tarvo::class_descriptor d(#T, sizeof(T), &(MOP), &::tarvo::construct_instance<T>,   \
                                       {TARVO_FOR_EACH_(TARVO_FIELD_, T, __VA_ARGS__)},          \
                                       &::tarvo::typed::class_of<typename T::tarvo_base>());     \
    return d;                                                                                    \
  }                                                                                              \
  _Pragma("GCC diagnostic pop")                                                                  \
      [[maybe_unused]] inline ::tarvo::class_descriptor& tarvo_registered_##T =                  \
          tarvo_class_of(static_cast<T*>(nullptr));
