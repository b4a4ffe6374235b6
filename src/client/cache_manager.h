// The client's object cache: unused copies in two generations bounded in bytes, the pinned
// list kept outside the limits, and the table of events signalled when a copy is thrown
// away after another client changed it. One per process; every operation runs under the
// global object lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "support/sync.h"
#include "tarvo/object.h"

namespace tarvo {

class cache_manager {
 public:
  static cache_manager& instance();

  // The copy is no longer used: into generation 1 when promoted, else 0 (unless it is
  // signalling); evicts from the tail of that generation while it is over its limit, never
  // the copy just released.
  void release(object* obj);
  // The copy is used again: out of its generation; one that is found below the head of its
  // list is promoted at its next release.
  void fix(object* obj);
  void pin(object* obj);
  void unpin(object* obj);
  // Takes a copy that is going away out of whichever cache list holds it.
  void forget(object* obj);
  // A reloaded copy's fresh instance took the place of `old` (links already moved).
  void replace(const object_header* old, object_header* fresh);
  void set_limits(std::size_t limit0, std::size_t limit1);
  // Removes every copy of the storage from the cache lists and the pinned list.
  void drop_storage(const obj_storage* storage);

  // Signals registered for a copy's modification by others.
  void add_signal(hnd* h, event* ev);
  // Removes the first registration of ev; true when the handle has none left.
  bool remove_signal(hnd* h, event* ev);
  // Takes the most recent registration of h (null when none).
  event* take_signal(hnd* h);

  // Figures for tests.
  std::int64_t bytes(int generation) const { return used_[generation]; }
  std::size_t limit(int generation) const { return limit_[generation]; }
  std::size_t length(int generation) const;
  std::size_t pinned_length() const;
  bool in_generation(const object* obj, int generation) const;

 private:
  struct list {
    object_header* head = nullptr;
    object_header* tail = nullptr;
  };
  static void push_front(list& l, object_header* obj);
  static void insert_after(list& l, object_header* at, object_header* obj);
  static void unlink(list& l, object_header* obj);
  static bool contains(const list& l, const object_header* obj);
  // The list a released copy sits in, or null.
  list* cache_list_of(object_header* obj);

  list gen_[2];
  list pinned_;
  std::int64_t used_[2] = {0, 0};
  std::size_t limit_[2] = {1048576, 1048576};
  std::unordered_map<hnd*, std::vector<event*>> signals_;  // newest registration last
};

}  // namespace tarvo
