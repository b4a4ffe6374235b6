// Per-object monitors of the client library: in-process shared/exclusive locks between the
// threads of one client, pooled and reattached to other objects when idle, with detection
// of cycles of threads waiting for each other. Everything here runs under the global object
// lock, which a waiting thread holds exactly once (the wait releases it).
#pragma once

#include <cstdint>
#include <memory>

#include "support/sync.h"
#include "tarvo/metaobject.h"
#include "tarvo/object.h"

namespace tarvo {

class object_monitor {
 public:
  object_monitor() = default;
  object_monitor(const object_monitor&) = delete;
  object_monitor& operator=(const object_monitor&) = delete;

  bool is_busy() const { return n_shared + n_exclusive + n_blocked != 0; }

  // Modes 1 (shared), 2 (exclusive) and 3 (shared, exclusive until downgrade). Waits while
  // the mode cannot be granted; throws DeadlockException when waiting would close a cycle.
  void lock(int mode);
  void unlock();
  // Turns the first holder's exclusive hold of mode 3 into a shared one.
  void downgrade();

  // A monitor from the pool for the object of h (which has none); an idle monitor that
  // served another object is taken from that object.
  static object_monitor* attach(hnd* h);
  // Detaches the object's monitor (left in the pool). REQUIRES: the monitor is idle.
  static void release(object_header* obj);
  // Pool size (for tests).
  static std::size_t pool_size();

  hnd* h = nullptr;
  thread_id owner = 0;  // 0 when free or shared by several threads
  std::unique_ptr<guarded_event> ev;
  std::uint32_t n_shared = 0;
  std::uint32_t n_exclusive = 0;
  std::uint32_t n_blocked = 0;
  bool signal_pending = false;

 private:
  void wait_for_change();
  void wake();
};

}  // namespace tarvo
