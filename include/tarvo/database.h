// Database and storage connections of the client library: the callback interface a
// connection calls (dbs_application), the abstract request interface of one storage
// (dbs_storage), the per-storage object (obj_storage) and the database that opens one
// connection per storage listed in its configuration file. A database and its storages may
// be used from any thread; their requests are serialised by the mutexes named below.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/class_descriptor_format.h"
#include "support/sync.h"
#include "tarvo/class.h"
#include "tarvo/error.h"
#include "tarvo/object.h"

namespace tarvo {

// A query the server rejected; what() is the server's message.
class QueryException : public Exception {
 public:
  explicit QueryException(const std::string& message) : Exception(message) {}
};

// What a storage connection calls back. invalidate, disconnected and receive_message come
// from the connection's receiver thread.
class dbs_application {
 public:
  virtual ~dbs_application() = default;
  // The server reports that another client changed the object.
  virtual void invalidate(sid_t sid, opid_t opid) = 0;
  // The server closed the connection (or it broke).
  virtual void disconnected(sid_t sid) = 0;
  virtual void login_refused(sid_t sid) = 0;
  // A 32-bit user message arrived.
  virtual void receive_message(std::uint32_t value) = 0;
};

// Per-thread traffic and transaction state. The transaction layer derives from it; the
// connection adds the bytes it moves to the calling thread's one.
class transaction_manager {
 public:
  virtual ~transaction_manager() = default;
  // Called after every commit.
  virtual void transaction_committed() {}

  std::uint64_t bytes_received = 0;
  std::uint64_t bytes_sent = 0;

  // The calling thread's manager, or null.
  static transaction_manager* current_thread();
  static void set_current_thread(transaction_manager* mng);
};

// Builds the manager that database::attach gives a thread. The library's own definition
// makes a plain transaction_manager; the transaction layer supplies the full one.
transaction_manager* make_transaction_manager();

// The requests of one storage. Every operation that waits for a reply returns a failure
// value (0, false) when the connection is gone or the server answered with something else;
// operations without reply are dropped silently once the connection is gone.
class dbs_storage {
 public:
  dbs_storage(dbs_application* app, sid_t sid) : sid(sid), application(app) {}
  virtual ~dbs_storage() = default;
  dbs_storage(const dbs_storage&) = delete;
  dbs_storage& operator=(const dbs_storage&) = delete;

  // A new object of class cpid: its opid, 0 on failure.
  [[nodiscard]] virtual opid_t allocate(cpid_t cpid, std::uint32_t size, std::uint8_t flags,
                                        opid_t cluster) = 0;
  // Reports n objects (sizes, cpids, cluster opids or null) and reserves n_wanted new opids
  // into opids. False when no answer came.
  [[nodiscard]] virtual bool bulk_allocate(const std::uint32_t* sizes, const cpid_t* cpids,
                                           std::size_t n, opid_t* opids, std::size_t n_wanted,
                                           const opid_t* cluster) = 0;
  virtual void deallocate(opid_t opid) = 0;
  [[nodiscard]] virtual bool lock(opid_t opid, std::uint8_t lock_type,
                                  std::uint16_t attributes) = 0;
  virtual void unlock(opid_t opid, std::uint8_t lock_type) = 0;
  // The stored descriptor of cpid into buf (empty when the class is unknown). False when no
  // answer came.
  [[nodiscard]] virtual bool get_class(cpid_t cpid, std::vector<std::uint8_t>& buf) = 0;
  // Registers a descriptor: its cpid, 0 on failure.
  [[nodiscard]] virtual cpid_t put_class(const dbs_class_descriptor& desc) = 0;
  virtual void change_class(cpid_t cpid, const dbs_class_descriptor& desc) = 0;
  virtual void send_message(std::uint32_t value) = 0;
  virtual void push_message(std::uint32_t value) = 0;
  virtual void send_messages() = 0;
  // Object records of the requested objects (and what the server adds) into buf.
  [[nodiscard]] virtual bool load(opid_t opid, std::uint16_t flags,
                                  std::vector<std::uint8_t>& buf) = 0;
  [[nodiscard]] virtual bool load(const opid_t* opids, std::size_t n, std::uint16_t flags,
                                  std::vector<std::uint8_t>& buf) = 0;
  // Walks a set on the server; opid is where the walk continues. Throws QueryException
  // with the server's message when the server rejects the condition, and without asking it
  // for a condition longer than 65535 bytes.
  [[nodiscard]] virtual bool query(opid_t& opid, const char* condition, std::uint32_t size_limit,
                                   std::uint8_t flags, std::uint32_t count_limit,
                                   std::vector<std::uint8_t>& buf) = 0;
  virtual void forget_object(opid_t opid) = 0;
  virtual void throw_object(opid_t opid) = 0;
  // Reserves the 16-byte header at the start of a transaction buffer.
  virtual void begin_transaction_buffer(std::vector<std::uint8_t>& buf) = 0;
  // Sends the local or coordinating part of a commit: status (0 aborted, -1 no answer: the
  // connection ended first); tid receives the global transaction identifier.
  [[nodiscard]] virtual int commit_coordinator(int n_servers, const sid_t* sids,
                                               std::vector<std::uint8_t>& buf,
                                               std::uint32_t& tid) = 0;
  // Why the server refused the last commit_coordinator when its storage, not the
  // transaction, was at fault ("the storage's disk is full", ...); null otherwise.
  virtual const char* last_refusal() const { return nullptr; }
  virtual void send_subtransaction(sid_t coordinator, int n_servers, const sid_t* sids,
                                   std::vector<std::uint8_t>& buf, std::uint32_t tid) = 0;
  // The answer to a part of a commit across storages: 1 committed, 0 aborted, -1 none (the
  // connection ended first).
  [[nodiscard]] virtual int wait_global_outcome() = 0;
  [[nodiscard]] virtual bool open(const char* address, const char* user,
                                  const char* password) = 0;
  virtual void close() = 0;
  [[nodiscard]] virtual std::uint64_t get_used_size() = 0;
  [[nodiscard]] virtual int start_gc() = 0;
  virtual void add_user(const char* name, const char* password) = 0;
  virtual void del_user(const char* name) = 0;
  // False once the connection has ended (possibly before disconnected() is called).
  [[nodiscard]] virtual bool is_connected() const { return true; }

  const sid_t sid;
  dbs_application* const application;
  // Bytes moved by this connection (updated by the requesters and the receiver thread).
  std::atomic<std::uint64_t> bytes_received{0};
  std::atomic<std::uint64_t> bytes_sent{0};
};

// One storage of a database: its connection, its object and class tables' share of the
// client, and the bulk allocation state. Requests are serialised by `mtx`; the global object
// lock is released around each of them.
class obj_storage : public dbs_application {
 public:
  obj_storage(database* db, sid_t sid);
  ~obj_storage() override;

  // dbs_application: 2 and 3 forward to the database and clear `opened`; 4 forwards.
  void invalidate(sid_t sid, opid_t opid) override;
  void disconnected(sid_t sid) override;
  void login_refused(sid_t sid) override;
  void receive_message(std::uint32_t value) override;
  virtual void send_message(std::uint32_t value);
  virtual void push_message(std::uint32_t value);
  virtual void send_messages();

  // Connects and logs in. On failure the connection is destroyed.
  [[nodiscard]] bool open(const char* address, const char* user, const char* password);
  // True while the storage is open and its connection has not ended.
  [[nodiscard]] bool connected() const;
  // Logs out, drops the cached objects of this storage and releases the storage's own
  // reference (the object goes when its last handle does).
  void close();

  // An opid for a new object (bulk reservation when the database asks for it); 0 on
  // failure. Called with the global lock held; releases it around requests.
  opid_t allocate(cpid_t cpid, std::uint32_t size, std::uint8_t flags, hnd* cluster);
  void deallocate(opid_t opid);
  // REQUIRES: lock_type is lck_shared or lck_exclusive.
  bool lock(opid_t opid, std::uint8_t lock_type, std::uint16_t attributes);
  void unlock(opid_t opid, std::uint8_t lock_type);
  void forget_object(opid_t opid);
  void throw_object(opid_t opid);

  // Loads the copies of handles (under the global lock, released around the request).
  // False when the request failed or the reply could not be decoded (reported on the
  // console); handles whose records arrived are filled all the same.
  bool load(hnd* h, std::uint16_t flags);
  bool load(hnd** hnds, std::size_t n, std::uint16_t flags);

  // The cpid of a class in this storage, registering it when needed; 0 on failure.
  cpid_t get_cpid(class_descriptor* desc);
  // The descriptor that reads records of cpid (the program class or a conversion
  // descriptor); null with a status when it cannot be had.
  class_descriptor* resolve_cpid(cpid_t cpid, record_status* status = nullptr);

  // Reference count (handles of this storage plus the storage's own one).
  void add_reference();
  void release_reference();
  // Reports the handed-out bulk reservations to the server (before a commit).
  // REQUIRES: mtx held.
  bool report_bulk_allocations();

  // The database; cleared by close, since the storage may outlive it through its handles.
  database* db;
  const sid_t sid;
  std::unique_ptr<dbs_storage> storage;
  mutex mtx;
  std::atomic<bool> opened{false};  // cleared by the receiver thread on disconnection
  std::int32_t ref_count = 0;
  bool own_reference = false;  // the reference taken by a successful open, dropped by close

  // Bulk allocation: reserved opids and what was handed out for them.
  std::vector<opid_t> bulk_opids;
  std::vector<std::uint32_t> bulk_sizes;
  std::vector<cpid_t> bulk_cpids;
  std::vector<opid_t> bulk_cluster;
  std::size_t bulk_used = 0;
  std::size_t bulk_reserved = 0;

  // Class tables: cpid -> descriptor, descriptor index -> cpid.
  std::vector<class_descriptor*> cpid_to_desc;
  std::vector<cpid_t> index_to_cpid;
  std::vector<std::unique_ptr<class_descriptor>> conversions;

  std::vector<std::uint8_t> load_buf;
  std::vector<std::uint8_t> trans_buf;

  // Loads sent and not yet unpacked, and the objects invalidated meanwhile that had no
  // handle here: a cluster of such a load may still bring one of them, and that copy is
  // stale from the start. Guarded by the global object lock; emptied when no load is out.
  std::uint32_t loads_in_flight = 0;
  std::vector<opid_t> invalidated_in_flight;

  // The prefetch frontier: objects of this storage that loaded records refer to and that had
  // no copy here when those records came, newest last. A load that prefetches asks for up
  // to prefetch_batch of them beside the object it misses, so that a walk along the
  // references needs one round trip for many objects. Guarded by the global object lock.
  static constexpr std::size_t prefetch_batch = 15;
  static constexpr std::size_t frontier_limit = 256;
  std::vector<opid_t> prefetch_frontier;

 private:
  void record_class(cpid_t cpid, class_descriptor* desc);
  // Notes a reference without a copy in the frontier.
  void note_frontier(opid_t opid);
  // Adds frontier objects that still lack a copy to a load's request.
  void add_frontier(std::vector<opid_t>& wanted);
};

// Makes h's object persistent in its storage (or the parent's): sets its cpid, allocates its
// opid and enters it in the handle table. False when the server gave no opid.
bool make_object_persistent(hnd* h, obj_storage* parent_storage);

// A database: the storages listed in a configuration file, one connection each.
class database {
 public:
  database();
  virtual ~database();
  database(const database&) = delete;
  database& operator=(const database&) = delete;

  virtual std::unique_ptr<dbs_storage> create_client_storage(sid_t sid);
  virtual obj_storage* create_obj_storage(sid_t sid);
  // Default: reports "Server %d is disconnected" through the message sink; the storage's
  // later requests fail (the typed API throws ConnectionLostException).
  virtual void disconnected(sid_t sid);
  // Default: reports "Authorization procedure fails at server %d" through the message sink;
  // open then fails (typed::open throws LoginRefusedException).
  virtual void login_refused(sid_t sid);
  // Reads the configuration file (first line: number of storages; then "sid:host:port"
  // lines) and opens every storage with the given credentials (user may be null).
  [[nodiscard]] virtual bool open(const char* config_file, const char* user = nullptr,
                                  const char* password = nullptr);
  // Opens the storages of a comma-separated "host:port" list: the first entry is storage 0,
  // the next storage 1 and so on. Fails as open does.
  [[nodiscard]] bool open_servers(const std::string& servers, const char* user = nullptr,
                                  const char* password = nullptr);
  virtual void close();
  // Prefetch (on by default): every load asks the server to add, within its cluster size,
  // the objects the loaded one refers to that this client does not hold yet. Off: one object
  // per load. See docs/tuning.md.
  virtual void set_prefetch(bool on);
  virtual void set_bulk_allocation(std::size_t count);
  virtual void send_message(std::uint32_t value);
  virtual void push_message(std::uint32_t value);
  virtual void send_messages();
  virtual void receive_message(std::uint32_t value);
  // Gives the calling thread its transaction manager (kept until detach).
  virtual void attach();
  virtual void detach();

  // A counted handle of the root / of (sid, opid) into out, releasing what out held.
  void get_root(sid_t sid, ref& out);
  void get_object(sid_t sid, opid_t opid, ref& out);
  void add_user(const char* name, const char* password);
  void del_user(const char* name);
  int start_gc();
  std::uint64_t get_used_size(sid_t sid);
  // The storage with the smallest used size, 0xFFFF when there is none.
  sid_t get_smallest_storage();
  std::uint64_t total_bytes_received();
  std::uint64_t total_bytes_sent();
  static std::uint64_t thread_bytes_received();
  static std::uint64_t thread_bytes_sent();
  void reset_counters();

  // Storage sid, or null when the configuration does not list it.
  obj_storage* get_storage(sid_t sid) const {
    return sid < storages.size() ? storages[sid] : nullptr;
  }

  std::vector<obj_storage*> storages;
  std::size_t n_storages = 0;
  bool opened = false;
  mutex mtx;
  std::uint16_t default_load_flags = lf_prefetch;
  std::size_t bulk_allocation = 0;
  // How often open tries a server that refuses the connection, and the seconds between
  // attempts (the library's storages; a server that is not there fails within about
  // (connect_attempts - 1) * connect_delay seconds).
  int connect_attempts = 5;
  std::int64_t connect_delay = 1;
  // Set when the last open failed because a server refused the login; failed_sid is the
  // storage whose open failed.
  bool refused_login = false;
  sid_t failed_sid = 0;
};

}  // namespace tarvo
