// gc_memory_manager: opid allocation with the free list, placement through the space map,
// commit and recovery updates of index entries, limits that block allocation until the
// collector frees space, and the index header. Locking rules are in gc_memory_manager.h.
#include "storage/gc_memory_manager.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <type_traits>
#include <vector>

#include "protocol/dbs_request.h"
#include "storage/bitmap_file_memory_manager.h"
#include "storage/class_manager.h"
#include "storage/external_blob.h"
#include "storage/gc_memory_internal.h"
#include "storage/pool_manager.h"
#include "storage/storage_client.h"
#include "storage/storage_host.h"
#include "support/console.h"
#include "support/file.h"
#include "support/mmap_file.h"
#include "support/os_file.h"
#include "support/sync.h"

namespace tarvo {

using namespace memmgr_detail;

namespace {

// A setting of the space map, handed to it under the manager's main lock.
template <class T>
void call_locked(mutex& main_mutex, file_memory_manager& map,
                 void (file_memory_manager::*setter)(T), std::type_identity_t<T> value) {
  // T is deduced from the setter alone, so the value converts to the setter's parameter type. The
  // lock keeps the change from falling in the middle of a placement made under the same mutex.
  scoped_lock guard(main_mutex);
  (map.*setter)(value);
}

}  // namespace

// Builds the space map and the collector and stores the limits; files are opened by open, and the
// collector is started by initialize. A 0 for max_objects, max_data_file_size, gc_init_allocated
// or gc_init_used turns that limit or trigger off.
gc_memory_manager::gc_memory_manager(mmap_file* index_file, mmap_file* map_file,
                                     bool gc_background, std::uint64_t gc_init_timeout,
                                     std::uint32_t gc_init_allocated, std::uint64_t gc_init_used,
                                     std::uint64_t gc_init_idle_period,
                                     std::uint32_t gc_init_min_allocated,
                                     std::uint32_t gc_grey_set_threshold,
                                     std::uint64_t max_data_file_size, std::uint32_t max_objects,
                                     std::uint64_t gc_response_timeout,
                                     std::uint64_t extension_quantum, std::uint64_t blob_size,
                                     std::uint64_t blob_offset)
    : fmm_(std::make_unique<bitmap_file_memory_manager>(map_file, max_data_file_size,
                                                        extension_quantum, blob_size,
                                                        blob_offset)),
      index_(index_file),
      space_event_(main_mutex_),
      max_objects_(max_objects),
      max_data_file_size_(max_data_file_size),
      gc_background_(gc_background),
      gc_init_timeout_(gc_init_timeout),
      gc_init_allocated_(gc_init_allocated),
      gc_init_used_(gc_init_used),
      gc_init_idle_period_(gc_init_idle_period),
      gc_init_min_allocated_(gc_init_min_allocated),
      gc_grey_set_threshold_(gc_grey_set_threshold),
      gc_response_timeout_(gc_response_timeout),
      collector_(std::make_unique<gc_collector>(*this)) {}

// The collector holds a reference to this manager, so it is stopped before the members it works on
// are destroyed.
gc_memory_manager::~gc_memory_manager() { collector_->stop(); }

// ---------------------------------------------------------------------------------------
// Open, close, flush

bool gc_memory_manager::open(storage_host* server, collector_host* collector) {
  // Opens the space map first and the index second, and undoes the map if the index fails. The
  // order of calls for a storage is open, initialize, shutdown, close; closing_ is cleared here so
  // that a manager that was shut down can be opened again.
  scoped_lock guard(main_mutex_);
  opened_ = false;
  initialized_ = false;
  closing_ = false;
  pool_manager* pool = server != nullptr ? server->get_pool_manager() : nullptr;
  if (pool == nullptr) {
    console_message(trace_class::error, "Memory manager needs a page pool to open\n");
    return false;
  }
  const unsigned bits = pool->get_page_bits();
  if (bits < 5 + 3) {
    // One map byte covers 256 bytes: a page must cover at least one.
    console_message(trace_class::error, "Page size %u is too small for the space map\n",
                    1u << bits);
    return false;
  }
  if (!fmm_->open(bits)) return false;
  // Passed by address so that index_.open can put a more exact message in its place. Whatever it
  // points to is used as a format with a single string argument.
  const char* what = "Failed to open index file: %s\n";
  int rc;
  {
    // The remap mutex is nested inside the main mutex, here as in close and grow_index. Code that
    // needs both must keep this order.
    scoped_lock remap(remap_mutex_);
    rc = index_.open(&what);
  }
  if (rc != file::ok) {
    console_message(trace_class::error, what, index_.get_file()->error_text(rc).c_str());
    fmm_->close();
    return false;
  }
  server_ = server;
  page_bits_ = bits;
  // These three are working copies of header fields. Requests change only the copies, and
  // write_header brings the index header up to date on flush and close.
  max_opid_ = index_.get_max_opid();
  max_cpid_ = index_.get_max_cpid();
  used_space_ = index_.get_used_space();
  n_used_objects_ = 0;
  allocated_since_gc_ = 0;
  max_app_delay_ = 0;
  request_counter_ = 0;
  alloc_list_broken_ = false;
  n_blocked_ = 0;
  collector_->open(collector, server->get_number_of_servers(), server->get_storage_id());
  opened_ = true;
  return true;
}

// The caller holds the main mutex. Fields that already match are not stored again. Used space is
// compared after masking, because a total above the mask would otherwise differ from the stored
// field every time.
void gc_memory_manager::write_header() {
  if (index_.get_max_opid() != max_opid_) index_.set_max_opid(max_opid_);
  if (index_.get_max_cpid() != max_cpid_) index_.set_max_cpid(max_cpid_);
  if (index_.get_used_space() != (used_space_ & index_position_mask)) {
    index_.set_used_space(used_space_);
  }
}

void gc_memory_manager::flush() {
  scoped_lock guard(main_mutex_);
  if (!opened_) return;
  write_header();
  const int rc = index_.flush();
  // A failed index sync is reported but does not stop the space map from being flushed.
  if (rc != file::ok) {
    console_error("Failed to sync index to file: %s\n", index_.get_file()->error_text(rc).c_str());
  }
  fmm_->flush();
}

void gc_memory_manager::close() {
  // Stopped before the main mutex is taken: a collector thread that needs that mutex to finish, as
  // in is_ready_for_gc, could not get it while close waited for the thread to end.
  collector_->stop();
  scoped_lock guard(main_mutex_);
  if (!opened_) return;
  write_header();
  int rc = index_.flush();
  if (rc != file::ok) {
    console_error("Failed to sync index to file: %s\n", index_.get_file()->error_text(rc).c_str());
  }
  fmm_->flush();
  fmm_->close();
  {
    // backup copies the index under this mutex alone, so taking it here keeps the mapping in place
    // until such a copy is done.
    scoped_lock remap(remap_mutex_);
    rc = index_.close();
  }
  if (rc != file::ok) {
    console_error("Failed to close index file: %s\n", index_.get_file()->error_text(rc).c_str());
  }
  opened_ = false;
  initialized_ = false;
  server_ = nullptr;
}

void gc_memory_manager::initialize() {
  scoped_lock guard(main_mutex_);
  if (!opened_) return;
  index_entry& root = index_[ROOT_OPID];  // open guarantees more than 65536 entries
  // Only a storage without a root gets this empty raw entry; a root that already exists keeps its
  // class, position and size.
  if (root.is_free()) root.set(RAW_CPID, 0, 0);
  if (max_opid_ < ROOT_OPID) max_opid_ = ROOT_OPID;
  // Set before the collector starts, since is_ready_for_gc answers false until both opened_ and
  // initialized_ are set.
  initialized_ = true;
  collector_->set_idle_period(gc_init_idle_period_);
  collector_->start();
}

void gc_memory_manager::shutdown() {
  {
    scoped_lock guard(main_mutex_);
    // The flag is set before the signal, so a thread woken in wait_for_gc sees it and gives up
    // instead of retrying. The storage stays open; close still has to write the header. The lock
    // ends before the collector is stopped, for the same reason as in close.
    closing_ = true;
    space_event_.signal();
  }
  // Aborts a collection still marking, lets a sweep end, and stops the collector thread.
  collector_->stop();
}

bool gc_memory_manager::is_ready_for_gc() {
  scoped_lock guard(main_mutex_);
  return opened_ && initialized_ && !closing_;
}

// ---------------------------------------------------------------------------------------
// Opids

index_entry* gc_memory_manager::entry_or_null(opid_t opid) {
  // The caller holds the main mutex. The pointer leads into the mapped index, so it must not be
  // kept across a call that can grow the index or wait for the collector.
  return opened_ && index_.contains(opid) ? &index_[opid] : nullptr;
}

// The free list is a stack threaded through the free entries themselves. With head 70000, pushing
// 70005 makes entry 70005 point to 70000 and the head 70005. The entry must not be on the list
// already, or the chain would form a cycle.
void gc_memory_manager::push_free(opid_t opid) {
  index_[opid].set_free(index_.get_free_head());
  index_.set_free_head(opid);
}

bool gc_memory_manager::grow_index(opid_t opid, const char* format) {
  // Growing can change the mapping, and backup reads it under this mutex without the main one.
  // References into the index taken before this call must not be used after it.
  scoped_lock remap(remap_mutex_);
  const int rc = index_.grow(opid);
  if (rc == file::ok) return true;
  // A full disk: the index keeps its size and the request is refused.
  console_message(trace_class::error | trace_class::time_stamp, format,
                  index_.get_file()->error_text(rc).c_str());
  return false;
}

// A fresh opid beyond max_opid: the next one when its entry is free, else the end of the
// index (which then grows).
static std::uint64_t fresh_opid(const object_index& index, opid_t max_opid) {
  // Computed in 64 bits so that adding 1 to the largest 32-bit opid does not wrap to 0. With
  // max_opid 70000 and 80000 entries the result is 70001 if that entry is free, else 80000, which
  // the caller has to grow the index for.
  std::uint64_t candidate = std::uint64_t{max_opid} + 1;
  if (candidate <= ROOT_OPID) candidate = ROOT_OPID + 1;
  if (candidate < index.size() && index[static_cast<opid_t>(candidate)].is_free()) {
    return candidate;
  }
  return index.size() > candidate ? index.size() : candidate;
}

// Returns an opid whose entry is still marked free, or 0 when refused. The caller must fill the
// entry or give the opid back. The call can wait for the collector, which releases the main mutex,
// so index state read before it may be stale.
opid_t gc_memory_manager::take_opid(storage_client* client) {
  while (true) {
    const std::uint64_t last = index_.size();
    const opid_t head = index_.get_free_head();
    std::uint64_t opid;
    bool from_list = false;
    // The head is used only if it lies above the root, inside the index and on an entry that is
    // really free; following a stale head would hand out a live object.
    if (head > ROOT_OPID && head < last && index_[head].is_free()) {
      opid = head;
      index_.set_free_head(index_[head].get_next());
      from_list = true;
    } else {
      if (head != 0) {
        console_message(trace_class::error,
                        "Allocation list is not up-to-date: opid=%x, max_opid=%x, "
                        "last_opid=%x\nNot to worry; I'll re-build it.\n",
                        head, max_opid_, static_cast<unsigned>(last));
        // The rest of the chain is dropped with its head, since its links can no longer be relied
        // on. While this flag is set, alloc and free leave opids off the list.
        alloc_list_broken_ = true;
        index_.set_free_head(0);
      }
      opid = fresh_opid(index_, max_opid_);
    }
    // The limit applies only to opids above max_opid_; reusing a lower one is allowed. With
    // max_objects 100000 and max_opid 99999, fresh opid 100000 has to wait, while a freed 70000
    // passes.
    if (opid > max_opid_ && max_objects_ != 0 && opid >= max_objects_) {
      // The opid was already unlinked above, so it goes back before the wait, during which other
      // requests may run.
      if (from_list) push_free(static_cast<opid_t>(opid));
      if (!wait_for_gc(limit_kind::objects, client)) return 0;
      continue;
    }
    if (opid > max_usable_opid) {
      console_message(trace_class::error, "Object index is full\n");
      return 0;
    }
    // The index grows before max_opid_ is raised, so a failed growth leaves max_opid_ within the
    // index.
    if (opid >= index_.size() &&
        !grow_index(static_cast<opid_t>(opid), "Failed to extend index: %s\n")) {
      return 0;
    }
    if (opid > max_opid_) max_opid_ = static_cast<opid_t>(opid);
    return static_cast<opid_t>(opid);
  }
}

// Returns 0 so that alloc can pass it on as its own result; alloc_cluster compares it with 0 to
// obtain false. A full disk is refused at once rather than waited out like the size limit.
opid_t gc_memory_manager::refuse_out_of_disk(std::uint64_t size) {
  console_message(trace_class::error | trace_class::time_stamp,
                  "Refused to allocate %" PRIu64 " bytes: no space left on the disk for the "
                  "space map\n",
                  size);
  return 0;
}

bool gc_memory_manager::wait_for_gc(limit_kind kind, storage_client* client) {
  // Called with the main mutex held. True means only that the caller should try again, not that
  // space was found, so each caller loops; false means the manager is shutting down.
  if (closing_) return false;
  if (n_blocked_ == 0) {
    // Reported once while the limit holds; collections that free nothing come back to back.
    if (limit_reported_) {
    } else if (kind == limit_kind::data_file_size) {
      console_message(trace_class::error, "Limitation for data file size is exhausted\n");
    } else {
      console_message(trace_class::error,
                      "Limitation for number of objects in storage (%u) is exhausted\n",
                      max_objects_);
    }
    limit_reported_ = true;
    // Clears the signal left by an earlier collection, which would otherwise end this wait at
    // once. Only the first waiter does it, so later ones do not disturb a wait in progress.
    space_event_.reset();
  }
  n_blocked_ += 1;
  // The mutex stays held from here to the wait, and wake_blocked_allocations needs it to signal,
  // so a collection that ends quickly cannot signal before this thread is waiting.
  start_gc();
  if (client != nullptr) client->suspended = true;
  const std::time_t start = std::time(nullptr);
  // The event is bound to the main mutex and gives it up while waiting; otherwise neither the
  // collector nor other requests could get on.
  space_event_.wait();
  if (client != nullptr) client->suspended = false;
  n_blocked_ -= 1;
  const std::time_t waited = std::time(nullptr) - start;
  // Times are in whole seconds. The test for a positive value comes before the cast, because a
  // clock set back gives a negative difference that would turn into a huge unsigned delay.
  if (waited > 0 && static_cast<std::uint64_t>(waited) > max_app_delay_) max_app_delay_ = waited;
  return !closing_;
}

void gc_memory_manager::wake_blocked_allocations() {
  scoped_lock guard(main_mutex_);
  // Blocked requests repeat their own attempt after this; one that still finds no room goes back
  // into wait_for_gc.
  space_event_.signal();
}

void gc_memory_manager::check_gc_triggers() {
  // With gc_init_allocated 1000000, a count going from 999900 to 1000100 requests a collection.
  // start_gc then zeroes that count, so this trigger has to build up again, whereas the used-space
  // trigger holds on each call while used_space_ stays at or above its bound.
  if ((gc_init_allocated_ != 0 && allocated_since_gc_ >= gc_init_allocated_) ||
      (gc_init_used_ != 0 && used_space_ >= gc_init_used_)) {
    start_gc();
  }
}

bool gc_memory_manager::is_external_blob(cpid_t cpid) {
  class_manager* classes = server_ != nullptr ? server_->get_class_manager() : nullptr;
  return classes != nullptr && classes->is_external_blob(cpid);
}

// ---------------------------------------------------------------------------------------
// Allocation

opid_t gc_memory_manager::alloc(cpid_t cpid, std::uint32_t size, int flags, opid_t cluster_with,
                                storage_client* client) {
  if (cpid < MIN_CPID) {
    console_message(trace_class::error, "Refused to allocate an object of class %u\n", cpid);
    return 0;
  }
  scoped_lock guard(main_mutex_);
  request_counter_++;
  if (!opened_) return 0;
  if (!can_ever_fit(size, max_data_file_size_)) {
    console_message(trace_class::error, "Refused to allocate an object of %u bytes\n", size);
    return 0;
  }
  // The neighbour's entry is read further down, so an opid outside the index is refused before
  // anything is taken.
  if ((flags & clustered) != 0 && cluster_with != 0 && !index_.contains(cluster_with)) {
    console_message(trace_class::error, "Refused to cluster with object %x beyond the index\n",
                    cluster_with);
    return 0;
  }
  while (true) {
    // Each round takes a new opid, because a failed placement below gives the previous one up
    // before waiting.
    const opid_t opid = take_opid(client);
    if (opid == 0) return 0;
    // Empty objects and external blobs take no room in the data file. They get a reserved position
    // as a marker, and the space map is not asked.
    std::uint64_t pos = size != 0 ? external_blob_position : empty_object_position;
    if (size != 0 && !is_external_blob(cpid)) {
      int fl = flags & (aligned | clustered);
      // Clustering is switched off first and restored only if the neighbour really occupies
      // data-file space. A free, empty or external neighbour has no page to be near, so the object
      // is then placed as if no neighbour had been named.
      if ((fl & clustered) != 0) {
        fl &= ~clustered;
        if (cluster_with != 0) {
          const index_entry& near = index_[cluster_with];
          if (!near.is_free() && near.get_size() != 0 && !is_reserved_position(near.get_pos())) {
            fl |= clustered;
            pos = near.get_pos();
          }
        }
      }
      // `pos` works both ways: on entry it is the place to be near when clustering, on success the
      // place that was found.
      if (!fmm_->alloc(size, pos, fl)) {
        // Given back before the wait so that another request can use the opid meanwhile. With a
        // broken list its entry simply stays free and unlinked.
        if (!alloc_list_broken_) push_free(opid);
        if (fmm_->out_of_disk()) return refuse_out_of_disk(size);
        if (!wait_for_gc(limit_kind::data_file_size, client)) return 0;
        continue;
      }
    }
    index_[opid].set(cpid, unwritten(pos, size), size);
    // Live from birth while a collection runs: it may be stored into an object already
    // scanned and forgotten by its client before the sweep.
    collector_->mark_allocated(opid, cpid);
    server_->new_object(client, opid);
    // A successful allocation ends the spell of exhaustion, so the next time a limit is hit it is
    // reported again.
    limit_reported_ = false;
    // External blobs are counted as well, although they take no data-file space; both counters
    // feed the triggers checked next.
    used_space_ += size;
    allocated_since_gc_ += size;
    check_gc_triggers();
    return opid;
  }
}

bool gc_memory_manager::alloc_cluster(const std::uint32_t* sizes, const cpid_t* cpids,
                                      std::size_t n, opid_t* reserved, std::size_t n_reserve,
                                      const opid_t* cluster_with, int flags,
                                      storage_client* client) {
  // Places n objects under opids the client reserved earlier, then reserves n_reserve further ones
  // for it. Arguments, neighbours and the client's chain are checked before any space is taken, so
  // a refusal at that stage leaves the index and the chain as they were.
  if ((n != 0 && (sizes == nullptr || cpids == nullptr)) || (n_reserve != 0 && reserved == nullptr)) {
    return false;
  }
  if (client == nullptr && (n != 0 || n_reserve != 0)) return false;
  for (std::size_t i = 0; i < n; i++) {
    if (cpids[i] < MIN_CPID) {
      console_message(trace_class::error, "Refused to allocate an object of class %u\n",
                      cpids[i]);
      return false;
    }
  }
  scoped_lock guard(main_mutex_);
  request_counter_++;
  if (!opened_) return false;
  if (cluster_with != nullptr) {
    for (std::size_t i = 0; i < n; i++) {
      if (cluster_with[i] != 0 && !index_.contains(cluster_with[i])) {
        console_message(trace_class::error,
                        "Refused to cluster with object %x beyond the index\n", cluster_with[i]);
        return false;
      }
    }
  }
  // The client must hold n reserved opids; they are used from the head of its list.
  std::size_t held = 0;
  // The tail marks the end of the chain, not a 0 link, so the walk stops there. For n = 3 and a
  // chain of two, held ends at 2 and the request is refused.
  for (opid_t o = client->reserved_head; held < n && o != 0;) {
    if (!index_.contains(o)) break;
    held++;
    if (o == client->reserved_tail) break;
    o = index_[o].get_next();
  }
  if (held < n) {
    console_message(trace_class::error,
                    "Refused to place %zu objects with %zu reserved object identifiers\n", n,
                    held);
    return false;
  }

  const std::uint64_t page = std::uint64_t{1} << page_bits_;
  // The alignment request travels as a bit inside the size word, so sizes[i] must go through exact
  // before it is used as a length.
  auto exact = [&](std::size_t i) { return sizes[i] & ~page_aligned_size_bit; };
  auto is_aligned = [&](std::size_t i) { return (sizes[i] & page_aligned_size_bit) != 0; };
  // Reads the link to the next reserved opid out of the entry, so it has to run before the caller
  // overwrites that entry with set. The count made above ensures that n calls do not run past the
  // tail.
  auto take_reserved = [&]() {
    const opid_t opid = client->reserved_head;
    if (opid == client->reserved_tail) {
      client->reserved_head = client->reserved_tail = 0;
    } else {
      client->reserved_head = index_[opid].get_next();
    }
    return opid;
  };

  if ((flags & clustered) == 0) {
    // One contiguous cluster: page-aligned objects first, each on a page boundary, then the
    // others on quantum boundaries, all in request order.
    std::uint64_t total = 0;
    bool any_aligned = false;
    for (std::size_t i = 0; i < n; i++) {
      if (is_aligned(i)) {
        total += round_up(exact(i), page);
        // An empty object needs no page boundary, so on its own it does not make the whole cluster
        // aligned.
        any_aligned = any_aligned || exact(i) != 0;
      } else {
        total += round_up(exact(i), quantum);
      }
    }
    if (!can_ever_fit(total, max_data_file_size_)) {
      console_message(trace_class::error, "Refused to allocate a cluster of %" PRIu64 " bytes\n",
                      total);
      return false;
    }
    std::uint64_t start = 0;
    if (total != 0) {
      // An aligned start is enough for all page-aligned objects, because they come first and each
      // takes whole pages. The client's opids are not touched until space is found, so there is
      // nothing to give back here.
      while (!fmm_->alloc(total, start, any_aligned ? aligned : 0)) {
        if (fmm_->out_of_disk()) return refuse_out_of_disk(total) != 0;
        if (!wait_for_gc(limit_kind::data_file_size, client)) return false;
      }
    }
    // Empty objects are skipped by both passes and keep this marker.
    std::vector<std::uint64_t> pos(n, empty_object_position);
    std::uint64_t offset = start;
    for (int pass = 0; pass < 2; pass++) {
      for (std::size_t i = 0; i < n; i++) {
        if (is_aligned(i) != (pass == 0) || exact(i) == 0) continue;
        // For 8192-byte pages and, say, a quantum of 32, an aligned object of 5000 bytes and plain
        // ones of 100 and 40 land at start, start + 8192 and start + 8320; the total is 8192 + 128
        // + 64 = 8384.
        pos[i] = offset;
        offset += round_up(exact(i), pass == 0 ? page : quantum);
      }
    }
    // Adds the rounded total, padding included; the other branch adds the exact sizes.
    used_space_ += total;
    allocated_since_gc_ += total;
    for (std::size_t i = 0; i < n; i++) {
      const opid_t opid = take_reserved();
      index_[opid].set(cpids[i], unwritten(pos[i], exact(i)), exact(i));
      collector_->mark_allocated(opid, cpids[i]);
    }
  } else {
    // Each object on its own, near the object it names; an entry written earlier in this
    // request can already serve as the place to cluster with.
    for (std::size_t i = 0; i < n; i++) {
      // All sizes are checked before the first placement, so an object that can never fit refuses
      // the request while nothing has been placed yet.
      if (!can_ever_fit(exact(i), max_data_file_size_)) {
        console_message(trace_class::error, "Refused to allocate an object of %u bytes\n",
                        exact(i));
        return false;
      }
    }
    for (std::size_t i = 0; i < n; i++) {
      std::uint64_t pos = empty_object_position;
      if (exact(i) != 0) {
        int fl = is_aligned(i) ? aligned : 0;
        if (cluster_with != nullptr && cluster_with[i] != 0) {
          const index_entry& near = index_[cluster_with[i]];
          if (!near.is_free() && near.get_size() != 0 && !is_reserved_position(near.get_pos())) {
            fl |= clustered;
            // The hint is copied out, so nothing is read through `near` after a wait, during which
            // the index may have been remapped.
            pos = near.get_pos();
          }
        }
        std::uint64_t placed = pos;
        while (!fmm_->alloc(exact(i), placed, fl)) {
          if (fmm_->out_of_disk()) return refuse_out_of_disk(exact(i)) != 0;
          if (!wait_for_gc(limit_kind::data_file_size, client)) return false;
          // Each try starts again from the neighbour's position, whatever the failed one left in
          // `placed`.
          placed = pos;
        }
        pos = placed;
        used_space_ += exact(i);
        allocated_since_gc_ += exact(i);
      }
      // The opid is taken only once the space is there; a refusal above leaves it on the client's
      // chain.
      const opid_t opid = take_reserved();
      index_[opid].set(cpids[i], unwritten(pos, exact(i)), exact(i));
      collector_->mark_allocated(opid, cpids[i]);
    }
  }

  // Reserve n_reserve fresh opids: from the free list while it holds valid entries, then a
  // run past max_opid.
  std::size_t k = 0;
  while (k < n_reserve) {
    const opid_t head = index_.get_free_head();
    // The same test as in take_opid: a head that fails it is not followed, and the remaining opids
    // come from a fresh run.
    if (head > ROOT_OPID && head < index_.size() && index_[head].is_free()) {
      index_.set_free_head(index_[head].get_next());
      reserved[k++] = head;
      continue;
    }
    if (head != 0) {
      console_message(trace_class::error,
                      "Allocation list is not up-to-date: opid=%x, max_opid=%x, "
                      "last_opid=%x\nNot to worry; I'll re-build it.\n",
                      head, max_opid_, static_cast<unsigned>(index_.size()));
      alloc_list_broken_ = true;
      index_.set_free_head(0);
    }
    break;
  }
  if (k < n_reserve) {
    const std::uint64_t remaining = n_reserve - k;
    std::uint64_t first;
    while (true) {
      first = fresh_opid(index_, max_opid_);
      // The last opid of the run has to be usable, not just the first: first 80000 with 3
      // remaining covers 80000 to 80002.
      bool refused = first + remaining - 1 > max_usable_opid;
      if (refused) console_message(trace_class::error, "Object index is full\n");
      if (!refused && max_objects_ != 0 && first >= max_objects_) {
        if (wait_for_gc(limit_kind::objects, client)) continue;
        refused = true;
      }
      if (refused) {
        // Opids already unlinked from the free list go back so that a refusal does not lose them.
        // Their order is reversed: 5, 6, 7 return as 7, 6, 5.
        for (std::size_t j = 0; j < k; j++) push_free(reserved[j]);
        return false;
      }
      break;
    }
    const opid_t last_new = static_cast<opid_t>(first + remaining - 1);
    // As in take_opid, max_opid_ is raised only after the index covers the whole run.
    if (last_new >= index_.size() && !grow_index(last_new, "Failed to extend index: %s\n")) {
      for (std::size_t j = 0; j < k; j++) push_free(reserved[j]);
      return false;
    }
    if (last_new > max_opid_) max_opid_ = last_new;
    for (std::uint64_t j = 0; j < remaining; j++) reserved[k++] = static_cast<opid_t>(first + j);
  }
  if (n_reserve != 0) {
    for (std::size_t j = 0; j < n_reserve; j++) {
      // New opids go in front of those the client still holds. Reserving A, B, C before a chain
      // X..Y gives A, B, C, X..Y with head A and the tail still Y.
      index_[reserved[j]].set_free(j + 1 < n_reserve ? reserved[j + 1] : client->reserved_head);
      // Reserved opids stay off a rebuilt free list while a collection runs.
      collector_->mark_allocated(reserved[j], 0);
      server_->new_object(client, reserved[j]);
    }
    // Tests the old head, so it must come before the head is replaced. Only an empty chain needs a
    // new tail.
    if (client->reserved_head == 0) client->reserved_tail = reserved[n_reserve - 1];
    client->reserved_head = reserved[0];
  }
  limit_reported_ = false;
  check_gc_triggers();
  return true;
}

void gc_memory_manager::free(opid_t opid) {
  scoped_lock guard(main_mutex_);
  request_counter_++;
  index_entry* e = opid >= MIN_CPID ? entry_or_null(opid) : nullptr;
  // Freeing a free entry again would put it on the free list twice (a cycle).
  if (e == nullptr || e->is_free()) return;
  // Position and size are read first because set_free below overwrites the entry.
  const std::uint64_t pos = e->get_pos();
  const std::uint32_t size = e->get_size();
  if (pos == external_blob_position) {
    if (size != 0) server_->remove_external_blob(opid);
  } else if (size != 0 && pos != empty_object_position) {
    fmm_->free(pos, size);
  }
  e->set_free(0);
  // Entries up to the root are freed but never listed, since take_opid accepts only heads above
  // the root. push_free sets the entry's link again, this time to the old head.
  if (opid > ROOT_OPID && !alloc_list_broken_) push_free(opid);
}

void gc_memory_manager::release_reserved(storage_client* client) {
  scoped_lock guard(main_mutex_);
  if (client == nullptr || client->reserved_head == 0 || !opened_) return;
  if (index_.contains(client->reserved_tail)) {
    // Splices the whole chain in front of the free list by rewriting one link, without a walk:
    // chain A..C and free head F become A..C, F. The tail is checked first so that no entry
    // outside the index is written.
    index_[client->reserved_tail].set_next(index_.get_free_head());
    index_.set_free_head(client->reserved_head);
  }
  client->reserved_head = client->reserved_tail = 0;
}

void gc_memory_manager::mark_reserved(storage_client* client) {
  scoped_lock guard(main_mutex_);
  if (client == nullptr || !opened_) return;
  // Bounded walk: a damaged chain cannot loop forever.
  std::uint64_t steps = 0;
  for (opid_t o = client->reserved_head; o != 0 && index_.contains(o) && steps < index_.size();
       steps++) {
    collector_->mark_new(o);
    // The tail's own link is not part of the reserved chain, so the walk ends here even if that
    // link is not 0.
    if (o == client->reserved_tail) break;
    o = index_[o].get_next();
  }
}

// ---------------------------------------------------------------------------------------
// Entries

std::uint64_t gc_memory_manager::get_pos(opid_t opid) {
  scoped_lock guard(main_mutex_);
  request_counter_++;
  // An opid outside the index, or a storage that is not open, gives 0 instead of an error;
  // get_size and get_cpid do the same.
  const index_entry* e = entry_or_null(opid);
  return e != nullptr ? e->get_pos() : 0;
}

std::uint32_t gc_memory_manager::get_size(opid_t opid) {
  scoped_lock guard(main_mutex_);
  request_counter_++;
  const index_entry* e = entry_or_null(opid);
  return e != nullptr ? e->get_size() : 0;
}

cpid_t gc_memory_manager::get_cpid(opid_t opid) {
  scoped_lock guard(main_mutex_);
  request_counter_++;
  const index_entry* e = entry_or_null(opid);
  return e != nullptr ? e->get_cpid() : 0;
}

// Copies the entry under a single lock, so class, size and position belong together, which three
// separate getter calls cannot promise. An unknown opid yields a free entry.
void gc_memory_manager::get_entry(opid_t opid, index_entry& entry) {
  scoped_lock guard(main_mutex_);
  request_counter_++;
  const index_entry* e = entry_or_null(opid);
  if (e != nullptr) {
    entry = *e;
  } else {
    entry.set_free(0);
  }
}

std::uint64_t gc_memory_manager::get_used_extent() {
  scoped_lock guard(main_mutex_);
  return fmm_->get_used_extent();
}

std::uint64_t gc_memory_manager::get_used_space() { return locked_copy(main_mutex_, used_space_); }

unsigned gc_memory_manager::get_allocation_quantum() { return fmm_->get_allocation_quantum(); }

// Moves or resizes space only; the index entry is left for set_entry. `pos` changes on success
// alone, so after a refusal it still names the old space.
bool gc_memory_manager::realloc(std::uint64_t& pos, std::uint32_t old_size, std::uint32_t new_size,
                                storage_client* client) {
  scoped_lock guard(main_mutex_);
  request_counter_++;
  if (!opened_) return false;
  if (!can_ever_fit(new_size, max_data_file_size_)) {
    console_message(trace_class::error, "Refused to allocate an object of %u bytes\n", new_size);
    return false;
  }
  std::uint64_t placed = pos;
  while (!fmm_->realloc(new_size, placed, old_size)) {
    if (!wait_for_gc(limit_kind::data_file_size, client)) return false;
    placed = pos;
  }
  pos = placed;
  // Only growth is added. Without the test a change from 300 to 100 bytes would wrap in 32 bits
  // and add 4294967096.
  if (new_size > old_size) used_space_ += new_size - old_size;
  return true;
}

void gc_memory_manager::free_space(opid_t opid, std::uint32_t size, std::uint64_t pos) {
  scoped_lock guard(main_mutex_);
  if (!opened_ || size == 0 || is_reserved_position(pos)) return;
  // With no object named, the range is released without any comparison with the index.
  if (opid == 0) {
    fmm_->free(pos, size);
    return;
  }
  const index_entry* e = entry_or_null(opid);
  // The range is released only if it is both larger than the object's present size and at another
  // position. For an entry of 100 bytes at 4096, a range of 200 bytes at 8192 is freed, while one
  // of 100 bytes there is left alone.
  if (e != nullptr && size > e->get_size() && pos != e->get_pos()) fmm_->free(pos, size);
}

bool gc_memory_manager::set_entry(opid_t opid, cpid_t cpid, std::uint32_t size,
                                  std::uint64_t pos) {
  scoped_lock guard(main_mutex_);
  request_counter_++;
  index_entry* e = opid >= MIN_CPID ? entry_or_null(opid) : nullptr;
  // Class 0 would make the entry read as free, and a position above the mask does not fit the
  // entry, so both are refused before anything is released.
  if (e == nullptr || cpid == 0 || pos > index_position_mask) {
    console_message(trace_class::error, "Refused index entry for object %x, class %u\n", opid,
                    cpid);
    return false;
  }
  // Setting an entry to what it already holds succeeds without touching the space map, so the same
  // update can be applied more than once.
  if (e->same(cpid, pos, size)) return true;
  const cpid_t old_cpid = e->get_cpid();
  // A free entry is accepted only for a class descriptor, whose opid equals its class. Other
  // objects must have had their entry filled first, as alloc does.
  if (!(cpid == opid || old_cpid != 0)) {
    console_message(trace_class::error,
                    "Refused index entry for free object %x, class %u\n", opid, cpid);
    return false;
  }
  const std::uint32_t old_size = e->get_size();
  const std::uint64_t old_pos = e->get_pos();
  if (old_size != 0 && !is_reserved_position(old_pos)) {
    if (old_pos == pos) {
      // Shrinking in place frees just the end: 300 bytes at 4096 cut to 200 release 100 bytes at
      // 4296. An object that moved gives up its whole old range, and this happens before the entry
      // forgets it.
      if (size < old_size) fmm_->free(pos + size, old_size - size);
    } else {
      fmm_->free(old_pos, old_size);
    }
  }
  if (cpid > max_cpid_) max_cpid_ = cpid;
  e->set(cpid, pos, size);
  return true;
}

bool gc_memory_manager::same_class_name(cpid_t a, cpid_t b) {
  class_manager* classes = server_ != nullptr ? server_->get_class_manager() : nullptr;
  if (classes == nullptr) return false;
  char name_a[256];
  char name_b[256];
  classes->get_class_name(a, name_a, sizeof name_a);
  classes->get_class_name(b, name_b, sizeof name_b);
  return std::string_view(name_a) == name_b && std::string_view(name_a) != "???";
}

bool gc_memory_manager::check_object(opid_t opid, cpid_t cpid) {
  scoped_lock guard(main_mutex_);
  request_counter_++;
  const index_entry* e = entry_or_null(opid);
  if (e == nullptr || cpid < MIN_CPID) return false;
  // A class descriptor is accepted while its entry is still free, which lets a new class be stored
  // for the first time. Otherwise the entry must describe that very class, and the class must not
  // exceed max_cpid_.
  if (opid == cpid) return (e->get_cpid() == cpid && cpid <= max_cpid_) || e->is_free();
  if (cpid > max_cpid_ || opid <= 0xFFFF || opid > max_opid_ || e->is_free()) return false;
  const cpid_t stored = e->get_cpid();
  // A raw entry matches any class; the root that initialize creates is one. Names are looked up
  // last, after the cheaper comparisons fail, so a different class id with the same name also
  // passes.
  return stored == cpid || stored == RAW_CPID || same_class_name(stored, cpid);
}

bool gc_memory_manager::check_reference(opid_t opid) {
  scoped_lock guard(main_mutex_);
  // A null reference is valid. Others must name a filled entry above 0xFFFF and not beyond
  // max_opid_, so a class descriptor such as 65535 is refused as a target.
  if (opid == 0) return true;
  const index_entry* e = entry_or_null(opid);
  return e != nullptr && opid > 0xFFFF && opid <= max_opid_ && !e->is_free();
}

// ---------------------------------------------------------------------------------------
// Statistics and inspection

void gc_memory_manager::dump(std::string& out) {
  scoped_lock guard(main_mutex_);
  if (!opened_) return;
  fmm_->dump(out);
  appendf(out, "Object index size: %lu\n", static_cast<unsigned long>(index_.size()));
  appendf(out, "Allocated space since last GC: %lu\n",
          static_cast<unsigned long>(allocated_since_gc_));
  // The count is 0 after open, so neither total is printed until it has been filled in.
  if (n_used_objects_ != 0) {
    appendf(out, "Number of used objects in storage: %lu\n",
            static_cast<unsigned long>(n_used_objects_));
    appendf(out, "Total used space in storage: %" PRIu64 "\n", used_space_);
  }
  if (max_app_delay_ != 0) {
    appendf(out, "Maximal application delay due to GC: %u (sec)\n",
            static_cast<unsigned>(max_app_delay_));
  }
  collector_->dump(out);
}

opid_t gc_memory_manager::get_max_opid() { return locked_copy(main_mutex_, max_opid_); }

cpid_t gc_memory_manager::get_max_cpid() { return locked_copy(main_mutex_, max_cpid_); }

std::uint64_t gc_memory_manager::get_last_opid() {
  scoped_lock guard(main_mutex_);
  // This is the number of entries, so the highest opid the index can hold at present is one less.
  return index_.size();
}

opid_t gc_memory_manager::get_free_list_head() {
  scoped_lock guard(main_mutex_);
  return opened_ ? index_.get_free_head() : 0;
}

bool gc_memory_manager::is_allocation_list_broken() {
  return locked_copy(main_mutex_, alloc_list_broken_);
}

std::uint32_t gc_memory_manager::get_blocked_allocations() {
  return locked_copy(main_mutex_, n_blocked_);
}

std::uint32_t gc_memory_manager::get_used_objects() {
  return locked_copy(main_mutex_, n_used_objects_);
}

std::uint32_t gc_memory_manager::get_allocated_since_gc() {
  return locked_copy(main_mutex_, allocated_since_gc_);
}

std::uint64_t gc_memory_manager::get_max_application_delay() {
  return locked_copy(main_mutex_, max_app_delay_);
}

bool gc_memory_manager::is_marked(opid_t opid) { return collector_->is_marked(opid); }

// ---------------------------------------------------------------------------------------
// Parameters

void gc_memory_manager::set_max_data_file_size(std::uint64_t bytes) {
  scoped_lock guard(main_mutex_);
  // The manager uses its copy to refuse what can never fit, and the space map uses its own to
  // place objects. Both change under one lock so that the two decisions agree.
  max_data_file_size_ = bytes;
  fmm_->set_max_data_file_size(bytes);
}
void gc_memory_manager::set_max_objects(std::uint32_t n) {
  locked_store(main_mutex_, max_objects_, n);
}
void gc_memory_manager::set_extension_quantum(std::uint64_t bytes) {
  call_locked(main_mutex_, *fmm_, &file_memory_manager::set_extension_quantum, bytes);
}
void gc_memory_manager::set_blob_size(std::uint64_t bytes) {
  call_locked(main_mutex_, *fmm_, &file_memory_manager::set_blob_size, bytes);
}
void gc_memory_manager::set_blob_offset(std::uint64_t bytes) {
  call_locked(main_mutex_, *fmm_, &file_memory_manager::set_blob_offset, bytes);
}
void gc_memory_manager::set_gc_grey_set_threshold(std::uint32_t n) {
  locked_store(main_mutex_, gc_grey_set_threshold_, n);
}
void gc_memory_manager::set_gc_init_timeout(std::uint64_t seconds) {
  locked_store(main_mutex_, gc_init_timeout_, seconds);
}
void gc_memory_manager::set_gc_init_allocated(std::uint32_t bytes) {
  locked_store(main_mutex_, gc_init_allocated_, bytes);
}
void gc_memory_manager::set_gc_init_used(std::uint64_t bytes) {
  locked_store(main_mutex_, gc_init_used_, bytes);
}
void gc_memory_manager::set_gc_init_idle_period(std::uint64_t seconds) {
  scoped_lock guard(main_mutex_);
  // Kept for the next initialize, which hands it to the collector again, and passed on now so that
  // it also applies to a collector already running.
  gc_init_idle_period_ = seconds;
  collector_->set_idle_period(seconds);
}
void gc_memory_manager::set_gc_init_min_allocated(std::uint32_t bytes) {
  locked_store(main_mutex_, gc_init_min_allocated_, bytes);
}
void gc_memory_manager::set_gc_response_timeout(std::uint64_t seconds) {
  locked_store(main_mutex_, gc_response_timeout_, seconds);
}

// ---------------------------------------------------------------------------------------
// Collector entry points; the work is gc_collector's.

void gc_memory_manager::start_gc() {
  {
    // wait_for_gc and check_gc_triggers call this with the main mutex already held, so the mutex
    // has to let the same thread enter again. The allocation count restarts even when the request
    // is then dropped because the storage is closed or closing.
    scoped_lock guard(main_mutex_);
    allocated_since_gc_ = 0;
    if (!opened_ || closing_) return;
  }
  collector_->request();
}

void gc_memory_manager::receive_gc_message(std::uint16_t sid, const dbs_request& request,
                                           const std::uint8_t* body, std::size_t length) {
  collector_->receive(sid, request, body, length);
}

void gc_memory_manager::abort_gc(bool wait) { collector_->abort(wait); }

void gc_memory_manager::mark_new(opid_t opid) { collector_->mark_new(opid); }

void gc_memory_manager::mark_reference(std::uint16_t sid, opid_t opid) {
  collector_->mark_reference(sid, opid);
}

}  // namespace tarvo
