// gc_memory_manager, log replay support: entries restored from the log, the rebuild of the
// space map and free list around replay, revocation of overlapped versions and the
// consistency check. Locking rules are in gc_memory_manager.h.
#include "storage/gc_memory_manager.h"

#include <cinttypes>
#include <cstdio>
#include <vector>

#include "storage/bitmap_file_memory_manager.h"
#include "storage/class_manager.h"
#include "storage/gc_memory_internal.h"
#include "storage/pool_manager.h"
#include "storage/storage_host.h"
#include "support/console.h"
#include "support/file.h"

namespace tarvo {

using namespace memmgr_detail;

// Brings the object index and the space map back into agreement around a log replay, and tests
// that agreement. Phase 0 of the rebuild has to come before the entries are restored, since it
// wipes the map they mark; the other phase comes after them and accounts for everything the log
// did not mention. The two steps are tied by restored_flag: a restored entry has its space marked
// at once, and the closing pass strips the flag without marking again. Revocation takes back an
// old version whose place a newer object claims, and the consistency check only reads and reports.
// Each method holds the main mutex throughout.
bool gc_memory_manager::restore_entry(opid_t opid, cpid_t cpid, std::uint32_t size,
                                      std::uint64_t pos) {
  scoped_lock guard(main_mutex_);
  if (!opened_) return false;
  if (opid < MIN_CPID || opid > max_usable_opid || cpid < MIN_CPID ||
      pos > index_position_mask) {
    console_message(trace_class::error, "Refused to restore object %x, class %u\n", opid, cpid);
    return false;
  }
  if (!index_.contains(opid) && !grow_index(opid, "Failed to extand index: %s\n")) return false;
  if (size != 0 && !is_reserved_position(pos)) {
    if (!fmm_->mark_allocated(size, pos)) {
      console_message(trace_class::error,
                      "Object %x at position %" PRIu64 ", size %u lies outside the space map\n",
                      opid, pos, size);
    }
  }
  if (opid > max_opid_) max_opid_ = opid;
  if (cpid > max_cpid_) max_cpid_ = cpid;
  // The flag tells rebuild_map that the space is already marked. Without it that pass would find
  // the space taken and free the object as an overlap.
  index_[opid].set(cpid, pos | restored_flag, size);
  return true;
}

void gc_memory_manager::rebuild_map(int phase) {
  scoped_lock guard(main_mutex_);
  if (!opened_) return;
  // Only the map and the counters are emptied; the index entries stay, because the later phase
  // recomputes everything from them.
  if (phase == 0) {
    fmm_->clear();
    used_space_ = 0;
    n_used_objects_ = 0;
    return;
  }
  max_cpid_ = 0;
  max_opid_ = ROOT_OPID;
  const std::uint64_t last = index_.size();
  for (std::uint64_t o = MIN_CPID; o < last; o++) {
    const opid_t opid = static_cast<opid_t>(o);
    index_entry& e = index_[opid];
    if (e.is_free()) continue;
    // Opids below the root's are class ids, so they raise max_cpid_ and leave max_opid_ alone.
    if (opid < ROOT_OPID) {
      if (opid > max_cpid_) max_cpid_ = static_cast<cpid_t>(opid);
    } else if (opid > max_opid_) {
      max_opid_ = opid;
    }
    const std::uint64_t pos = e.get_pos();
    const std::uint32_t size = e.get_size();
    if (e.is_restored()) {
      // Replayed from the log: restore_entry already marked its space.
      e.set_raw_pos(pos);
    } else if (size == 0 || pos == empty_object_position || pos == external_blob_position) {
      // Takes no map space. An empty object is still a live object.
    } else if (fmm_->check_location(pos, size) == 0) {
      (void)fmm_->mark_allocated(size, pos);
    } else {
      console_message(trace_class::error,
                      "Horror!  Object overlap detected.  Freeing object %lu to prevent "
                      "further damage.",
                      static_cast<unsigned long>(opid));
      // Space of replayed entries was marked before this pass began, so in a clash the entry from
      // the old index loses. Between two old entries the lower opid wins, being visited first. The
      // `continue` keeps the freed object out of the counters.
      e.set_free(0);
      if (opid > ROOT_OPID) push_free(opid);
      continue;
    }
    n_used_objects_ += 1;
    // Adds exact sizes, not space rounded to the quantum: objects of 10 and 50 bytes count as 60.
    used_space_ += size;
  }
  // Entries past the largest used opid are all free; keep them zero and out of the list.
  for (std::uint64_t o = std::uint64_t{max_opid_} + 1; o < last; o++) {
    index_[static_cast<opid_t>(o)].set_free(0);
  }
  opid_t head = index_.get_free_head();
  // The loop above has just cleared the entries past max_opid_, so a list that starts there no
  // longer leads anywhere.
  if (head > max_opid_) index_.set_free_head(0);
  write_header();
}

void gc_memory_manager::revoke(opid_t opid, std::uint64_t pos, std::uint32_t size,
                               opid_t new_opid, std::uint64_t new_pos, std::uint32_t new_size) {
  scoped_lock guard(main_mutex_);
  if (!opened_) return;
  index_entry* e = entry_or_null(opid);
  const std::uint64_t index_pos = e != nullptr ? e->get_pos() : 0;
  console_message(trace_class::object | trace_class::important | trace_class::warning,
                  "Revoke object %x, position %" PRIu64 ", index position %" PRIu64
                  ", size %lu with object %x, position %" PRIu64 ", size %lu\n",
                  opid, pos, index_pos, static_cast<unsigned long>(size), new_opid, new_pos,
                  static_cast<unsigned long>(new_size));
  // The entry is given up only while it still describes the revoked version. If the index has
  // moved on to another position, or the object replaces itself, only the space is considered
  // below.
  if (opid != new_opid && e != nullptr && !e->is_free() && index_pos == pos) {
    if (e->get_size() == size) {
      e->set_free(0);
      if (opid > ROOT_OPID && !alloc_list_broken_) push_free(opid);
    } else {
      console_message(trace_class::error,
                      "Revoked object %x has size %u in the index, not %u: entry kept\n", opid,
                      e->get_size(), size);
    }
  }
  // The space stays marked when the new object starts at the same position and is at least as
  // large. Replacing 200 bytes at 4096 by 300 bytes at 4096 frees nothing here; with the new
  // object at 8192 the old 200 bytes are freed.
  if ((pos != new_pos || new_size < size) && size != 0 && !is_reserved_position(pos)) {
    fmm_->free(pos, size);
  }
}

bool gc_memory_manager::check() {
  scoped_lock guard(main_mutex_);
  if (!opened_) return false;
  bool ok = true;
  const std::uint64_t last = index_.size();
  // The loop below reads entries up to max_opid_, so a maximum outside the index has to end the
  // check before any entry is touched.
  if (max_opid_ >= last) {
    console_message(trace_class::error, "Check: max opid %x is beyond the index (%x entries)\n",
                    max_opid_, static_cast<unsigned>(last));
    return false;
  }
  class_manager* classes = server_->get_class_manager();
  pool_manager* pool = server_->get_pool_manager();
  const int n_servers = server_->get_number_of_servers();
  std::vector<std::uint8_t> refs;
  for (std::uint64_t o = ROOT_OPID; o <= max_opid_; o++) {
    const opid_t opid = static_cast<opid_t>(o);
    const index_entry e = index_[opid];
    if (e.is_free()) continue;
    const std::uint64_t pos = e.get_pos();
    const std::uint32_t size = e.get_size();
    if (size == 0 || is_reserved_position(pos)) continue;
    if (fmm_->check_location(pos, size) != 1) {
      console_message(trace_class::error, "Check: space of object %x is not allocated\n", opid);
      ok = false;
      continue;
    }
    // An object of an unknown class shows no references.
    const long n_refs = classes != nullptr ? classes->get_number_of_references(e.get_cpid(), size)
                                           : 0;
    if (n_refs <= 0 || pool == nullptr) continue;
    refs.resize(static_cast<std::size_t>(n_refs) * 6);
    if (!pool->read(pos, refs.data(), refs.size())) continue;
    for (long r = 0; r < n_refs; r++) {
      const std::uint8_t* p = refs.data() + r * 6;
      const std::uint16_t rsid = static_cast<std::uint16_t>((p[0] << 8) | p[1]);
      // A reference is 6 bytes, high byte first: two of storage id, four of opid. The bytes 00 01
      // 00 01 00 05 give storage 1, opid 10005 in hexadecimal.
      const opid_t ropid = (opid_t{p[2]} << 24) | (opid_t{p[3]} << 16) | (opid_t{p[4]} << 8) | p[5];
      if ((rsid & 0x8000) != 0) continue;
      if (!(rsid < n_servers &&
            (ropid <= max_opid_ || (ropid < last && index_[ropid].is_free())))) {
        console_message(trace_class::error, "Check: object %x refers to %x:%x\n", opid, rsid,
                        ropid);
        ok = false;
      }
    }
  }
  return ok;
}

}  // namespace tarvo
