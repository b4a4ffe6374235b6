// gc_memory_manager, the administrator's repair tools: compactify, scavenge, checkidx, and
// offset, zero and extract of single objects. Locking rules are in gc_memory_manager.h.
#include "storage/gc_memory_manager.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <vector>

#include "storage/bitmap_file_memory_manager.h"
#include "protocol/object_record.h"
#include "protocol/transaction_body.h"
#include "storage/class_manager.h"
#include "storage/local_commit.h"
#include "storage/gc_memory_internal.h"
#include "storage/pool_manager.h"
#include "storage/storage_host.h"
#include "support/console.h"
#include "support/file.h"
#include "support/mmap_file.h"
#include "support/os_file.h"
#include "support/sync.h"

namespace tarvo {

using namespace memmgr_detail;

// ---------------------------------------------------------------------------------------
// Maintenance tools, run by the administrator's commands under the main mutex. Findings are
// reported; nothing is repaired here.

bool gc_memory_manager::compactify() {
  if (!is_ready_for_gc()) return false;
  if (server_->has_replication_node()) {
    // The moves are not logged, so a standby would keep the old positions.
    console_message(trace_class::error | trace_class::time_stamp,
                    "Could not perform compactification with a replication node: a standby "
                    "would not follow the moves\n");
    return false;
  }
  {
    scoped_lock guard(main_mutex_);
    allocated_since_gc_ = 0;
  }
  // The collection runs first, with nothing held: it sends and waits for messages.
  if (!collector_->collect_and_wait(gc_init_timeout_ * 2 + 60)) {
    // Reached when collect_and_wait gives up; with the default gc_init_timeout_ of 60 it was
    // allowed 60 * 2 + 60 = 180 seconds. Going on is acceptable because uncollected garbage costs
    // only space in the compacted file.
    console_message(trace_class::warning,
                    "compactify: no collection completed; unreachable objects are moved too\n");
  }
  // Keeps collections away until release(), since compact_now changes opids and positions that a
  // running collection would be working with.
  collector_->hold();
  // No commit may hold positions or opids from before the move, and the log may not replay
  // them after it: the move runs with commits held, and a checkpoint follows it.
  bool moved = false;
  server_->run_with_commits_held([this, &moved] { moved = compact_now(); });
  collector_->release();
  return moved;
}

// Works in two stages: opids are packed first, if that pays and is possible, then the bodies are
// packed towards position 0, and the map, the file length and the header follow. References are
// rewritten in the second stage, when each body passes through memory anyway. The mapping from old
// to new opids is derived from `ordinary`, which must therefore stay sorted and unchanged until
// the last body is done.
bool gc_memory_manager::compact_now() {
  const std::size_t held_objects = server_->get_object_node_count();
  scoped_lock guard(main_mutex_);
  if (!opened_) return false;
  const std::uint16_t sid = server_->get_storage_id();
  class_manager* classes = server_->get_class_manager();
  pool_manager* pool = server_->get_pool_manager();

  // Every used entry from 1 up; the ordinary ones (from the root up) in ascending order.
  std::vector<opid_t> ordinary;
  // Entries below the root keep their numbers even when the others are renumbered, because the
  // cpid field of other entries names them.
  std::vector<opid_t> descriptors;
  const std::uint64_t last = index_.size();
  for (std::uint64_t o = 1; o < last; o++) {
    if (index_[static_cast<opid_t>(o)].is_free()) continue;
    (o >= ROOT_OPID ? ordinary : descriptors).push_back(static_cast<opid_t>(o));
  }
  const opid_t largest = ordinary.empty() ? ROOT_OPID : ordinary.back();
  bool renumber = false;
  // Renumbering pays only when the new top is less than half the largest opid in use: with 1001
  // ordinary objects the top becomes ROOT_OPID + 1000, and the largest opid must exceed twice
  // that. It also needs a single server, as references held in other storages are not rewritten
  // here.
  if (server_->get_number_of_servers() == 1 &&
      2 * (std::uint64_t{ROOT_OPID} + (ordinary.size() - 1)) < largest) {
    // Objects the server still tracks are known by their old opids, which would name other objects
    // afterwards. Only the renumbering is given up; the bodies are compacted all the same.
    if (held_objects != 0) {
      console_message(trace_class::warning,
                      "Could not perform index compactification when there are opened "
                      "connections to the database\n");
    } else {
      renumber = true;  // a replicating storage is refused before it gets here
    }
  }
  // The new opid is the object's rank in the sorted list: with ROOT_OPID, ROOT_OPID + 7 and
  // ROOT_OPID + 9 in use, the last becomes ROOT_OPID + 2. Class ids are not in the list, so they
  // come back unchanged.
  auto new_opid = [&](opid_t old) -> opid_t {
    auto it = std::lower_bound(ordinary.begin(), ordinary.end(), old);
    if (it == ordinary.end() || *it != old) return old;  // no such object: left as it is
    return static_cast<opid_t>(ROOT_OPID + (it - ordinary.begin()));
  };
  if (renumber) {
    // Ascending, so an entry never lands on one not yet copied.
    for (std::size_t i = 0; i < ordinary.size(); i++) {
      const opid_t to = static_cast<opid_t>(ROOT_OPID + i);
      if (to != ordinary[i]) index_[to] = index_[ordinary[i]];
    }
    const opid_t top = static_cast<opid_t>(ROOT_OPID + ordinary.size() - 1);
    // Entries copied downwards leave their originals behind above `top`; uncleared, these would
    // describe the same bodies a second time.
    for (std::uint64_t o = std::uint64_t{top} + 1; o < last; o++) {
      index_[static_cast<opid_t>(o)].set_free(0);
    }
    // Every slot from the root to `top` is now in use and those above are not listed, so an empty
    // list is complete, and one that was broken before is sound again.
    index_.set_free_head(0);
    alloc_list_broken_ = false;
    max_opid_ = top;
    // Halved while it holds more than twice the entries in use, but not below the size a
    // new index gets (open would grow it back).
    std::uint64_t entries = last;
    // With 1048576 entries and `top` + 1 = 100000, the loop goes to 524288, 262144 and 131072,
    // then stops because 131072 is not above 200000, provided the floor is not met sooner. Halving
    // only above twice the need means the used entries still fit.
    const std::uint64_t floor = object_index::new_index_size / object_index::entry_size;
    while (entries / 2 >= floor && entries > 2 * (std::uint64_t{top} + 1)) entries /= 2;
    if (entries < last) {
      // The view of the index may move here, so no pointer or reference to an entry may be kept
      // across this block; the code below looks entries up afresh.
      scoped_lock remap(remap_mutex_);
      const int rc = index_.shrink(entries);
      if (rc != file::ok) {
        console_error("Failed to truncate index: %s\n", index_.get_file()->error_text(rc).c_str());
      }
    }
  }

  // Bodies in ascending file order, each moved down to the running position.
  std::vector<std::pair<std::uint64_t, opid_t>> placed;
  // Reads the index after any renumbering, so the caller passes current opids. Empty objects and
  // reserved positions have no bytes to move and keep their entries as they are.
  auto collect = [&](opid_t o) {
    const index_entry& e = index_[o];
    const std::uint64_t pos = e.get_pos();
    if (e.is_free() || e.get_size() == 0 || is_reserved_position(pos)) return;
    placed.emplace_back(pos, o);
  };
  for (opid_t o : descriptors) collect(o);
  // After renumbering, the i-th ordinary object sits at ROOT_OPID + i, and its old slot may be
  // cleared or belong to another object.
  for (std::size_t i = 0; i < ordinary.size(); i++) {
    collect(renumber ? static_cast<opid_t>(ROOT_OPID + i) : ordinary[i]);
  }
  // Sorting by position is what allows moving in place: as long as bodies do not overlap and start
  // on quantum boundaries, `running` never passes the body being read, so a write cannot destroy
  // one that is still to come.
  std::sort(placed.begin(), placed.end());
  std::uint64_t running = 0;
  std::uint64_t used = 0;
  std::vector<std::uint8_t> body;
  for (const auto& [pos, o] : placed) {
    index_entry& e = index_[o];
    const std::uint32_t size = e.get_size();
    const cpid_t cpid = e.get_cpid();
    body.resize(size);
    if (!pool->read(pos, body.data(), size)) {
      console_error("compactify: failed to read object %x at %" PRIu64 "\n", o, pos);
    }
    // References change only when opids do. An entry whose class is its own opid is a class
    // descriptor and is not searched for references, just as in scavenge.
    if (renumber && cpid != o && classes != nullptr) {
      long n_refs = classes->get_number_of_references(cpid, size);
      if (n_refs < 0) n_refs = 0;
      // Keeps the loop inside the body whatever count the class dictionary gives: an object of 20
      // bytes holds at most 3 references of 6 bytes.
      if (static_cast<std::uint64_t>(n_refs) > size / 6) n_refs = static_cast<long>(size / 6);
      for (long r = 0; r < n_refs; r++) {
        std::uint8_t* p = body.data() + r * 6;
        const std::uint16_t rsid = static_cast<std::uint16_t>((p[0] << 8) | p[1]);
        const opid_t ropid = (opid_t{p[2]} << 24) | (opid_t{p[3]} << 16) | (opid_t{p[4]} << 8) | p[5];
        // Null references and those to other storages keep their bytes, as the mapping covers only
        // this storage's objects.
        if (rsid != sid || ropid == 0) continue;
        const opid_t moved = new_opid(ropid);
        // Written back high byte first, the order it was read in; opid 00010002 in hexadecimal
        // becomes 00 01 00 02. The two bytes of storage id before it stay.
        for (int b = 0; b < 4; b++) p[2 + b] = static_cast<std::uint8_t>(moved >> (24 - 8 * b));
      }
    }
    // A body already in place needs no write, except after renumbering, when the references inside
    // it may have changed.
    if (running != pos || renumber) {
      if (!pool->write(running, body.data(), size)) {
        console_error("compactify: failed to write object %x at %" PRIu64 "\n", o, running);
      }
    }
    // The unwritten state has to be carried over to the new position; storing the plain position
    // would turn the entry into an ordinary written one.
    e.set(cpid, e.is_unwritten() ? unwritten(running, size) : running, size);
    // Rounding keeps the next body on a quantum boundary, while `used` adds the exact size. If the
    // quantum were 32, bodies of 40 and 10 bytes would go to 0 and 64, leaving `running` at 96 and
    // `used` at 50.
    running += round_up(size, quantum);
    used += size;
  }
  // The bodies now lie packed from 0 to `running`, so that single number is enough to set up the
  // map again.
  const bool map_rebuilt = fmm_->init(running);
  if (!map_rebuilt) {
    console_message(trace_class::error, "compactify: the space map could not be rebuilt\n");
  }
  // Must come after the last move: what lies beyond `running` is by now only left-over copies, but
  // earlier it held bodies still to be read.
  pool->truncate(running);
  pool->flush();
  used_space_ = used;
  write_header();
  const int rc = index_.flush();
  if (rc != file::ok) {
    console_error("Failed to sync index to file: %s\n", index_.get_file()->error_text(rc).c_str());
  }
  fmm_->flush();
  return map_rebuilt && rc == file::ok;
}

// The thread works on this object through the captured pointer, so the manager has to outlive the
// scan.
void gc_memory_manager::start_scavenge_thread() {
  start_thread([this] { scavenge(); }, pri_lowest, 262144);
}

// Holds the main mutex for the whole scan, so other operations that need it wait until it ends.
// Objects are checked in opid order, and findings go only to the console.
void gc_memory_manager::scavenge() {
  scoped_lock guard(main_mutex_);
  if (!opened_) return;
  console_message(trace_class::notify, "Scavenge initiated.\n");
  const std::uint64_t last = index_.size();
  const unsigned sid = server_->get_storage_id();
  const int n_servers = server_->get_number_of_servers();
  class_manager* classes = server_->get_class_manager();
  pool_manager* pool = server_->get_pool_manager();
  std::vector<std::uint8_t> refs;
  unsigned percent = 0;
  for (std::uint64_t o = 1; o < last; o++) {
    const opid_t opid = static_cast<opid_t>(o);
    const index_entry e = index_[opid];
    const std::uint32_t size = e.get_size();
    // Counts entries, free ones included, and prints only when the whole percentage rises: with
    // 1000 entries the first line appears at entry 9, as 10 * 100 / 1000 = 1.
    const unsigned done = static_cast<unsigned>((o + 1) * 100 / last);
    if (done > percent) {
      percent = done;
      console_message(trace_class::notify, "scavenge: %3u%% complete.\n", percent);
    }
    // Class descriptors are skipped, and an object under 6 bytes cannot hold even one reference.
    if (e.is_free() || e.get_cpid() == opid || size < 6 || classes == nullptr) continue;
    const long n_refs = classes->get_number_of_references(e.get_cpid(), size);
    if (n_refs <= 0 || is_reserved_position(e.get_pos())) continue;
    refs.resize(static_cast<std::size_t>(n_refs) * 6);
    if (!pool->read(e.get_pos(), refs.data(), refs.size())) continue;
    for (long r = 0; r < n_refs; r++) {
      const std::uint8_t* p = refs.data() + r * 6;
      const unsigned rsid = (p[0] << 8) | p[1];
      const opid_t ropid = (opid_t{p[2]} << 24) | (opid_t{p[3]} << 16) | (opid_t{p[4]} << 8) | p[5];
      // Null references and those the server does not follow are nobody's business here.
      if (ropid == 0 || (rsid & 0x8000) != 0) continue;
      // Only this storage's index is at hand, so a reference to another storage is judged by its
      // storage id alone. The test against `last` must precede the lookup, which would otherwise
      // read past the index.
      const bool bad = rsid >= static_cast<unsigned>(n_servers) ||
                       (rsid == sid && (ropid >= last || index_[ropid].is_free()));
      if (bad) {
        console_message(trace_class::error, "%x:%x refers to nonexistent object %x:%x\n", sid,
                        opid, rsid, ropid);
        // One message per object is enough; its remaining references are not looked at.
        break;
      }
    }
  }
  console_message(trace_class::notify, "Scavenge completed.\n");
}

// Three passes in one: the recorded maximum against the index size, each used entry's class and
// place, then the free list.
void gc_memory_manager::checkidx() {
  scoped_lock guard(main_mutex_);
  if (!opened_) return;
  const std::uint32_t err = trace_class::error;
  console_message(trace_class::notify, "checkidx initiated.\n");
  const std::uint64_t last = index_.size();
  const std::uint64_t capacity = fmm_->get_used_extent();
  class_manager* classes = server_->get_class_manager();
  // The raw class (the root's) is always valid.
  cpid_t class_limit = classes != nullptr ? classes->get_max_cpid() : max_cpid_;
  if (class_limit < RAW_CPID) class_limit = RAW_CPID;
  opid_t max_opid = max_opid_;
  if (max_opid >= last) {
    console_message(err, "checkidx: idx[0].size (max opid) %d > .idx file size (%d).\n",
                    static_cast<int>(max_opid), static_cast<int>(last));
    // Only the local copy is lowered, so that the loop stays inside the index; max_opid_ keeps its
    // value.
    max_opid = static_cast<opid_t>(last - 1);
  }
  // One bit per quantum of the mapped extent, rounded up to whole bytes: 100 quanta take (100 + 7)
  // / 8 = 13 bytes.
  std::vector<std::uint8_t> taken((capacity / quantum + 7) / 8, 0);
  for (std::uint64_t o = ROOT_OPID; o <= max_opid; o++) {
    const opid_t opid = static_cast<opid_t>(o);
    const index_entry e = index_[opid];
    if (e.is_free()) continue;
    const std::uint64_t pos = e.get_pos();
    const std::uint32_t size = e.get_size();
    if (e.get_cpid() > class_limit) {
      console_message(err, "checkidx: object %x entry contains invalid class ID %d.\n", opid,
                      e.get_cpid());
    }
    if (pos % quantum != 0) {
      console_message(err, "checkidx: object %x at offset %" PRIu64 " is not quantum aligned.\n",
                      opid, pos);
    } else if (pos >= capacity) {
      console_message(err,
                      "checkidx: object %x offset %" PRIu64
                      " is beyond the storage's capacity %" PRIu64 ".\n",
                      opid, pos, capacity);
    } else if (pos + size > capacity) {
      console_message(err,
                      "checkidx: object %x at offset %" PRIu64
                      " of size %u is too large to fit in the storage's capacity %" PRIu64 ".\n",
                      opid, pos, size, capacity);
    } else {
      bool overlap = false;
      // The end is rounded up so that a partly filled last quantum counts as taken. If the quantum
      // were 32, 100 bytes at position 64 would cover quanta 2 to 5, since (164 + 31) / 32 = 6 is
      // the first one outside.
      for (std::uint64_t q = pos / quantum; q < (pos + size + quantum - 1) / quantum; q++) {
        std::uint8_t& byte = taken[q / 8];
        const std::uint8_t bit = static_cast<std::uint8_t>(1u << (q % 8));
        overlap = overlap || (byte & bit) != 0;
        byte |= bit;
      }
      // Bits are set as objects are visited, so the object named is the one with the higher opid;
      // the one it collides with came earlier and is not named.
      if (overlap) console_message(err, "checkidx: object %x overlaps another object!\n", opid);
    }
  }
  // The free list; a list that does not end within the index's entry count has a cycle.
  std::uint64_t steps = 0;
  for (opid_t o = index_.get_free_head(); o != 0; steps++) {
    if (o >= last) break;  // reported at the entry that links here
    if (steps >= last) {
      console_message(err, "checkidx: free list does not end after %" PRIu64 " entries.\n",
                      steps);
      break;
    }
    const index_entry& e = index_[o];
    if (e.get_size() != 0) {
      console_message(err, "checkidx: free object %x has non-zero size: %u.\n", o, e.get_size());
    }
    if (e.get_cpid() != 0) {
      console_message(err, "checkidx: free object %x has non-zero cpid: %u.\n", o, e.get_cpid());
    }
    const opid_t next = e.get_next();
    // Tested before the link is followed, so the walk never reads an entry outside the index.
    if (next >= last) {
      console_message(err, "checkidx: free object %x'snext index is bad: %x.\n", o, next);
      break;
    }
    o = next;
  }
  console_message(trace_class::notify, "checkidx completed.\n");
}

void gc_memory_manager::close_extract_odb() {
  scoped_lock guard(main_mutex_);
  if (extract_source_ != nullptr) (void)extract_source_->close();
  extract_source_.reset();
  extract_source_size_ = 0;
}

// Replaces any copy chosen earlier. If opening or sizing fails, the object stays set but its size
// is 0, so a later extract reports that the object is not in the backup instead of asking for a
// file.
void gc_memory_manager::set_extract_odb(const char* file_name) {
  scoped_lock guard(main_mutex_);
  if (extract_source_ != nullptr) (void)extract_source_->close();
  extract_source_ = std::make_unique<os_file>(file_name);
  extract_source_size_ = 0;
  int rc = extract_source_->open(file::fa_read, file::fo_random | file::fo_largefile);
  if (rc == file::ok) rc = extract_source_->get_size(extract_source_size_);
  if (rc != file::ok) {
    (void)extract_source_->close();
    extract_source_size_ = 0;
    console_message(trace_class::error, "Failed opening file \"%s\".\n", file_name);
  }
}

namespace {

// An object whose bytes the repair tools rewrite, as the index describes it.
struct stored_object {
  // Values copied out of the index entry, so they can still be used after the main mutex is
  // released, when a pointer to the entry could not.
  opid_t opid = 0;
  cpid_t cpid = 0;
  std::uint64_t pos = 0;
  std::uint32_t size = 0;
};

// Entry `e` of the index that begins at `first`; false when there is none or it has no
// bytes in the data file (an empty object, an external BLOB).
bool stored_bytes(const index_entry* e, const index_entry* first, stored_object& out) {
  // Accepts null so that the result of object_argument can be passed straight in; that method has
  // already printed the reason.
  if (e == nullptr || e->get_size() == 0 || is_reserved_position(e->get_pos())) return false;
  // An entry does not store its own opid; its distance from the start of the index is the opid.
  out.opid = static_cast<opid_t>(e - first);
  out.cpid = e->get_cpid();
  out.pos = e->get_pos();
  out.size = e->get_size();
  return true;
}

}  // namespace

index_entry* gc_memory_manager::object_argument(const char* object) {
  unsigned sid = 0;
  unsigned opid = 0;
  char rest = 0;
  // The extra %c catches trailing characters: "0:10001" converts two fields and is accepted,
  // "0:10001z" converts three and is refused. The opened_ test comes first because the checks
  // below use the server and the index.
  if (!opened_ || object == nullptr ||
      std::sscanf(object, "%x:%x%c", &sid, &opid, &rest) != 2) {
    console_message(trace_class::error, "Object should be given as sid:opid in hexadecimal.\n");
    return nullptr;
  }
  if (sid != server_->get_storage_id()) {
    console_message(trace_class::error, "Storage ID mismatch: %x != %x.\n", sid,
                    server_->get_storage_id());
    return nullptr;
  }
  if (opid >= index_.size()) {
    console_message(trace_class::error, "Object ID beyond max: %x > %x.\n", opid,
                    static_cast<unsigned>(index_.size()));
    return nullptr;
  }
  if (index_[opid].is_free()) {
    console_message(trace_class::error, "Cannot zero out free object %x:%x.\n", sid, opid);
    return nullptr;
  }
  // The pointer leads into the mapped index, so it is good only while the caller keeps holding the
  // main mutex.
  return &index_[opid];
}

void gc_memory_manager::offset(const char* object) {
  scoped_lock guard(main_mutex_);
  const index_entry* e = object_argument(object);
  if (e == nullptr) return;
  console_message(trace_class::notify, "Object %s is at offset %" PRIu64 ", size %u.\n", object,
                  e->get_pos(), e->get_size());
}

bool gc_memory_manager::write_repaired(opid_t opid, cpid_t cpid, std::uint64_t pos,
                                       const std::vector<std::uint8_t>& bytes) {
  // As a local transaction: logged (a replay brings back these bytes, not older ones), sent
  // to a standby, and the clients' copies of the object invalidated.
  if (local_commit* commit = server_->get_local_commit()) {
    // The record carries the object's present class and its full length, so the transaction
    // replaces the whole body. It names the object by opid; `pos` matters only for the direct
    // write below.
    object_record_header h;
    h.flags = trf_modified;
    h.opid = opid;
    h.cpid = cpid;
    h.size = static_cast<std::uint32_t>(bytes.size());
    std::vector<std::uint8_t> body;
    body.reserve(object_record_header::wire_size + bytes.size());
    append_object_record(body, h, bytes.data());
    return commit->commit_local_transaction(body.data(), body.size(), nullptr);
  }
  return server_->get_pool_manager()->write(pos, bytes.data(), bytes.size());
}

// The object keeps its opid, class and size and only its bytes become zero. Any references in it
// thereby become null, as their opid part is 0.
void gc_memory_manager::zero(const char* object) {
  stored_object o;
  {
    scoped_lock guard(main_mutex_);
    if (!stored_bytes(object_argument(object), index_.begin(), o)) return;
  }
  // The commit takes the memory manager's locks itself, after the transaction manager's.
  if (!write_repaired(o.opid, o.cpid, o.pos, std::vector<std::uint8_t>(o.size, 0))) {
    console_message(trace_class::error, "Failed to zero object %s.\n", object);
  }
}

// Looks into the copy at the position and size that the current index gives, not at an index
// belonging to the copy. The result is therefore meaningful only if the object lay at the same
// place when the copy was made.
void gc_memory_manager::extract(const char* object) {
  stored_object o;
  std::vector<std::uint8_t> bytes;
  {
    scoped_lock guard(main_mutex_);
    if (extract_source_ == nullptr) {
      console_message(trace_class::error,
                      "First, specify a backup odb file from which to extract objects.\n");
      return;
    }
    if (!stored_bytes(object_argument(object), index_.begin(), o)) return;
    const std::uint64_t pos = o.pos;
    const std::uint32_t size = o.size;
    const char* name = extract_source_->get_name();
    if (pos + size > extract_source_size_) {
      console_message(trace_class::error, "Object %s is not in backup odb \"%s\"\n", object,
                      name != nullptr ? name : "");
      return;
    }
    // Whole pages of the copy, which holds them in their stored (maybe enciphered) form: the
    // pool is given plain bytes, as it enciphers what it writes back.
    const std::uint64_t page = std::uint64_t{1} << page_bits_;
    // With pages of 4096 bytes, an object of 4000 bytes at 5000 gives `first` 4096 and `end`
    // 12288, so two pages are read and the object starts 904 bytes into the buffer.
    const std::uint64_t first = pos & ~(page - 1);
    const std::uint64_t end = std::min(round_up(pos + size, page), extract_source_size_);
    // The copy may end within a page; the buffer still spans whole pages, and the part past the
    // end of the file stays zero.
    std::vector<std::uint8_t> pages(round_up(end - first, page), 0);
    const int rc = extract_source_->read(first, pages.data(), end - first);
    if (rc != file::ok) {
      console_message(trace_class::error,
                      "Failed to read object %s from backup odb \"%s\": %s\n", object,
                      name != nullptr ? name : "", extract_source_->error_text(rc).c_str());
      return;
    }
    pool_manager* pool = server_->get_pool_manager();
    for (std::uint64_t off = 0; off < pages.size(); off += page) {
      // The number of bytes of this page that really came from the file. If the copy ends at 10000
      // in the example above, 5904 bytes were read: 4096 for the first page and 1808 for the
      // second.
      const std::uint64_t present = end - first > off ? std::min(page, end - first - off) : 0;
      pool->decipher_copy(first + off, pages.data() + off, present);
    }
    bytes.assign(pages.begin() + (pos - first), pages.begin() + (pos - first) + size);
  }
  // Runs after the block above has released the main mutex, for the same reason as in zero.
  if (!write_repaired(o.opid, o.cpid, o.pos, bytes)) {
    console_message(trace_class::error, "Failed to write object %s.\n", object);
  }
}

}  // namespace tarvo
