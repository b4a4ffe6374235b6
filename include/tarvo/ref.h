// Typed references of the C++ API: ref<T> calls T's const methods and wref<T> its modifying
// ones, each call bracketed by the object's metaobject (begin_read/end_read or
// begin_write/end_write) for exactly the duration of the call. A read of an idle cached copy
// whose metaobject allows it takes the handle's invocation gate instead (no lock, no
// allocation, and no locked instruction where the gate is biased to the calling thread; see
// tarvo/object.h). A reference is one word and may be kept inside persistent
// objects as a field. References may be used from any thread; one reference object must not
// be assigned by two threads at once.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "tarvo/metaobject.h"
#include "tarvo/object.h"

namespace tarvo::typed {

namespace detail {

// The present copy of h for an invocation, loading it when it was dropped; aborted_before
// receives the transaction's abort count. Throws NullReferenceException, LoadException or
// ConnectionLostException.
object* begin_invocation(hnd* h, bool write, std::uint64_t& aborted_before);
// Closes the bracket. When not unwinding and this invocation ended a transaction that a server
// refused, throws ConflictException, CommitRefusedException or ConnectionLostException.
void end_invocation(hnd* h, bool write, bool unwinding, std::uint64_t aborted_before);
inline void retain_handle(hnd* h) {
  if (h != nullptr) (void)retain(h);
}
// Throws WrongClassException.
[[noreturn]] void wrong_class(hnd* h, const char* wanted);

// T's class descriptor once static initialisation has set it (null before: the instance's
// type is checked instead).
template <class T>
inline const class_descriptor* const exact_class = &tarvo_class_of(static_cast<T*>(nullptr));

// One invocation: the bracket opens on construction and closes at the end of the full
// expression that called through the reference. A read takes the handle's gate instead when
// it is open for the calling thread (see tarvo/object.h).
template <class T, bool Write>
class invocation {
 public:
  using pointer = std::conditional_t<Write, T*, const T*>;

  explicit invocation(hnd* h) : h_(h) {
    if constexpr (!Write) {
      if (h != nullptr && this_gate_reader != nullptr && enter_lock_free(this_gate_reader)) return;
    }
    exceptions_ = std::uncaught_exceptions();
    object* obj = begin_invocation(h, Write, aborted_before_);
    p_ = cast(obj);
    if (p_ == nullptr) {
      end_invocation(h_, Write, false, aborted_before_);
      wrong_class(h, typeid(T).name());
    }
  }
  // Throws when the transaction this invocation ended was refused (see end_invocation).
  ~invocation() noexcept(false) {
    if constexpr (!Write) {
      if (reader_ != nullptr) {
        leave_lock_free();
        return;
      }
    }
    end_invocation(h_, Write, std::uncaught_exceptions() > exceptions_, aborted_before_);
  }
  invocation(const invocation&) = delete;
  invocation& operator=(const invocation&) = delete;

  pointer operator->() const { return p_; }
  std::add_lvalue_reference_t<std::remove_pointer_t<pointer>> operator*() const { return *p_; }

 private:
  // The instance as a T, or null; the exact class is checked first, which is cheap: by its
  // descriptor (beside the fields that a method reads, unlike the vtable pointer), then by
  // its type.
  static T* cast(object* obj) {
    if constexpr (requires(object* o) { static_cast<T*>(o); }) {
      if constexpr (requires(T* t) { tarvo_class_of(t); }) {
        if (obj->desc == exact_class<T>) return static_cast<T*>(obj);
      }
      if (typeid(*obj) == typeid(T)) return static_cast<T*>(obj);
    }
    return dynamic_cast<T*>(obj);
  }

  bool enter_lock_free(gate_reader* r) {
    hnd* h = h_;
    const std::uint32_t g = h->gate.load(std::memory_order_relaxed);
    if (g == r->biased) {
      int s = 0;
      while (r->reading[s].load(std::memory_order_relaxed) != nullptr)
        if (++s == gate_reader::n_slots) return false;
      r->reading[s].store(h, std::memory_order_relaxed);
      r->fence();
      if (h->gate.load(std::memory_order_acquire) == g && inside(r)) {
        slot_ = s;
        return true;
      }
      leave_slot(r, s);
      return false;
    }
    std::uint32_t open = gate_open_shared;
    if (g != open ||
        !h->gate.compare_exchange_strong(open, r->held, std::memory_order_acquire,
                                         std::memory_order_relaxed))
      return false;
    if (inside(r)) return true;
    std::uint32_t held = r->held;
    if (!h->gate.compare_exchange_strong(held, gate_open_shared, std::memory_order_release,
                                         std::memory_order_relaxed))
      leave_closed_gate(h);
    return false;
  }
  // Past the gate: the copy stays as it is until this read ends.
  bool inside(gate_reader* r) {
    p_ = cast(static_cast<object*>(h_->obj));
    if (p_ == nullptr) return false;
    if (h_->used.load(std::memory_order_relaxed) == 0) h_->used.store(1, std::memory_order_relaxed);
    reader_ = r;
    exceptions_ = r->exceptions_in_flight();
    return true;
  }
  void leave_slot(gate_reader* r, int s) {
    r->reading[s].store(nullptr, std::memory_order_release);
    r->fence();
    if (r->look[s].load(std::memory_order_relaxed)) settle_gate_read(r, s, h_);
  }
  void leave_lock_free() {
    gate_reader* r = reader_;
    if (slot_ >= 0) {
      leave_slot(r, slot_);
    } else {
      std::uint32_t held = r->held;
      if (!h_->gate.compare_exchange_strong(held, gate_open_shared, std::memory_order_release,
                                            std::memory_order_relaxed))
        leave_closed_gate(h_);
    }
    if (r->exceptions_in_flight() > exceptions_) note_unwinding();
  }

  hnd* h_;
  gate_reader* reader_ = nullptr;  // set for a lock-free read
  int slot_ = -1;                  // the reader's slot of a read through a biased gate
  int exceptions_ = 0;
  std::uint64_t aborted_before_ = 0;
  pointer p_ = nullptr;
};

}  // namespace detail

template <class T>
class wref;

// A counted reference for reading: r->f() runs T::f() const inside a read bracket.
template <class T>
class ref {
 public:
  ref() = default;
  ref(std::nullptr_t) {}
  ref(const ref& other) : h_(other.h_) { detail::retain_handle(h_); }
  ref(ref&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  template <class U>
  requires std::derived_from<U, T> ref(const ref<U>& other) : h_(other.handle()) {
    detail::retain_handle(h_);
  }
  ref& operator=(ref other) noexcept {
    std::swap(h_, other.h_);
    return *this;
  }
  // Leaves the word null: the instance that holds a reference field must not drop it twice.
  ~ref() {
    hnd* h = std::exchange(h_, nullptr);
    release_handle(h);
  }

  // Takes a reference on h (which must hold an instance of T or a class derived from it).
  static ref from_handle(hnd* h) {
    ref r;
    r.h_ = h;
    detail::retain_handle(h);
    return r;
  }

  detail::invocation<T, false> operator->() const { return detail::invocation<T, false>(h_); }
  // The writable form of the same reference.
  wref<T> write() const { return wref<T>::from_handle(h_); }

  hnd* handle() const { return h_; }
  opid_t opid() const { return h_ != nullptr ? h_->opid : 0; }
  explicit operator bool() const { return h_ != nullptr; }
  template <class U>
  bool operator==(const ref<U>& other) const {
    return h_ == other.handle();
  }
  bool operator==(std::nullptr_t) const { return h_ == nullptr; }

 private:
  hnd* h_ = nullptr;
};

// A counted reference for modifying: w->f() runs T::f() inside a write bracket.
template <class T>
class wref {
 public:
  wref() = default;
  wref(std::nullptr_t) {}
  wref(const ref<T>& r) : h_(r.handle()) { detail::retain_handle(h_); }
  wref(const wref& other) : h_(other.h_) { detail::retain_handle(h_); }
  wref(wref&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  wref& operator=(wref other) noexcept {
    std::swap(h_, other.h_);
    return *this;
  }
  ~wref() {
    hnd* h = std::exchange(h_, nullptr);
    release_handle(h);
  }
  static wref from_handle(hnd* h) {
    wref w;
    w.h_ = h;
    detail::retain_handle(h);
    return w;
  }

  detail::invocation<T, true> operator->() const { return detail::invocation<T, true>(h_); }
  operator ref<T>() const { return ref<T>::from_handle(h_); }

  hnd* handle() const { return h_; }
  opid_t opid() const { return h_ != nullptr ? h_->opid : 0; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  hnd* h_ = nullptr;
};

static_assert(sizeof(ref<object>) == sizeof(hnd*), "a reference field is one handle word");

}  // namespace tarvo::typed
