// collector_host: the storage server as the collector sees it: the managers whose data it
// scans, the links to the other servers its messages travel on, and the object manager's
// hooks around marking and the sweep. The storage server implements it; every operation may
// be called from the collector thread with no collector lock held.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvo {

class class_manager;
class pool_manager;
struct dbs_request;

class collector_host {
 public:
  virtual pool_manager* get_pool_manager() = 0;
  virtual class_manager* get_class_manager() = 0;

  // Deletes the body file of an external BLOB object the sweep freed; failures are reported,
  // not returned.
  virtual void remove_external_blob(std::uint32_t opid) = 0;

  // Sends a 16-byte header followed by `body_length` bytes of `body` to server `sid`.
  virtual void send_to_server(std::uint16_t sid, const dbs_request& header, const void* body,
                              std::size_t body_length) = 0;
  // Whether the link to server `sid` is up (the collector does not prepare without it).
  virtual bool is_server_online(std::uint16_t sid) {
    (void)sid;
    return true;
  }

  // The object manager's part, forwarded to it. A storage without one (no sessions, no
  // objects held or changing) has nothing to do. `phase` 1: mark start, 2: sweep start.
  virtual void gc_phase(int phase) { (void)phase; }
  virtual void set_gc_active(bool on) { (void)on; }
  // Around the scan of one object: keeps a commit from changing it meanwhile.
  virtual void scan_object(std::uint32_t opid) { (void)opid; }
  virtual void release_object(std::uint32_t opid) { (void)opid; }
  // Marks every connected client's reserved opids live (memory manager's mark_reserved), so
  // that a sweep rebuilding the free list does not hand them out again. Called with no
  // manager lock held.
  virtual void mark_reserved_opids() {}

  virtual ~collector_host() = default;
};

}  // namespace tarvo
