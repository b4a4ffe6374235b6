// storage_server: open and close, the gateways and the handshake, and the operations the
// managers, the sessions and the administrator call.
#include "server/storage_server.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "protocol/message_io.h"
#include "server/client_agent.h"
#include "server/database_config.h"
#include "server/server_agent.h"
#include "server/session_limits.h"
#include "storage/class_manager.h"
#include "storage/external_blob.h"
#include "storage/local_commit.h"
#include "storage/memory_manager.h"
#include "storage/pool_manager.h"
#include "support/console.h"
#include "support/file.h"
#include "support/tcp_socket.h"
#include "support/version.h"
#include "txn/object_access_manager.h"
#include "txn/server_transaction_manager.h"

namespace tarvo {

namespace {

constexpr uint32_t open_error = trace_class::error;
constexpr uint32_t handshake_error = trace_class::error | trace_class::time_stamp;
constexpr size_t gateway_stack = 0x40000;
constexpr size_t handshake_stack = 0x10000;
// Exclusive limit: connect_lower_servers and handshake both refuse a length of 255 or more, so the
// longest name that passes has 254 bytes.
constexpr size_t max_login_name = 255;

}  // namespace

// Nothing is opened here: the managers are stored for open to start and for close to stop. The
// dynamic_cast leaves local_commit_ null when the transaction manager is of another kind, so users
// of get_local_commit have to expect null. A null BLOB directory becomes an empty string, because
// a std::string must not be built from a null pointer.
storage_server::storage_server(uint16_t id, object_access_manager* object_manager,
                               pool_manager* pool, class_manager* classes, memory_manager* memory,
                               server_transaction_manager* transactions, uint32_t cluster_size,
                               bool accept_remote_connections, authentication_manager* auth,
                               const char* external_blob_directory)
    : id_(id),
      object_manager_(object_manager),
      pool_(pool),
      classes_(classes),
      memory_(memory),
      transactions_(transactions),
      local_commit_(dynamic_cast<local_commit*>(transactions)),
      cluster_size_(cluster_size),
      accept_remote_connections_(accept_remote_connections),
      auth_(auth),
      external_blob_directory_(external_blob_directory != nullptr ? external_blob_directory : "") {}

// close already deletes the agents and empties the vector, so this loop finds work when agents are
// left without a completed close, as after an open that stopped at the configuration. The null
// slot of the local server is harmless to delete.
storage_server::~storage_server() {
  for (server_agent* a : agents_) delete a;
}

// ---------------------------------------------------------------------------------------
// Simple accessors and manager hooks

int storage_server::get_number_of_servers() { return n_servers_; }

local_commit* storage_server::get_local_commit() { return local_commit_; }

// Zero doubles as "none seen yet" and as the answer when no client is attached. With client
// numbers 7, 3 and 5 the minimum goes 7, 3, 3.
uint32_t storage_server::get_min_client_number() {
  scoped_lock guard(mutex_);
  uint32_t min = 0;
  for (client_agent* c : clients_) {
    if (min == 0 || c->client_number < min) min = c->client_number;
  }
  return min;
}

// The cast yields null for a storage_client that is not a client_process, and that null is passed
// on to the object manager.
void storage_server::new_object(storage_client* client, uint32_t opid) {
  object_manager_->new_object(opid, dynamic_cast<client_process*>(client));
}

void storage_server::remove_external_blob(uint32_t opid) {
  (void)delete_external_blob(external_blob_directory_.c_str(), opid);
}

void storage_server::gc_phase(int phase) { object_manager_->gc_phase(phase); }
void storage_server::set_gc_active(bool on) { object_manager_->set_gc_active(on); }
void storage_server::scan_object(uint32_t opid) { object_manager_->scan_object(opid); }
void storage_server::release_object(uint32_t opid) { object_manager_->release_object(opid); }

// A message for an identifier outside the table, or for the local server, whose slot open leaves
// null, is dropped without any report to the caller.
void storage_server::send_to_server(uint16_t sid, const dbs_request& header, const void* body,
                                    size_t body_length) {
  if (sid < agents_.size() && agents_[sid] != nullptr) {
    agents_[sid]->send(header, body, body_length);
  }
}

// False for the local server too, since its slot in agents_ stays null. The tests run from left to
// right, so the index is checked before the slot and the slot before the agent.
bool storage_server::is_server_online(uint16_t sid) {
  return sid < agents_.size() && agents_[sid] != nullptr && agents_[sid]->is_connected();
}

// The lambda captures nothing, so memory_ travels through the void* argument. Because
// for_each_client holds mutex_ during the walk, no session can be removed while its reserved
// identifiers are being marked.
void storage_server::mark_reserved_opids() {
  for_each_client(
      [](client_process* c, void* mm) { static_cast<memory_manager*>(mm)->mark_reserved(c); },
      memory_);
}

void storage_server::run_with_commits_held(const std::function<void()>& work) {
  transactions_->run_with_commits_held(work);
}

bool storage_server::has_replication_node() { return transactions_->has_replication_node(); }

size_t storage_server::get_object_node_count() { return object_manager_->get_node_count(); }

// False tells both of a missing agent and of a failed read; in the first case the buffer is left
// untouched.
bool storage_server::read_from_server(uint16_t sid, void* buffer, size_t length) {
  if (sid >= agents_.size() || agents_[sid] == nullptr) return false;
  return agents_[sid]->read_body(buffer, length);
}

// Sessions are appended as they log in, so the back of the list is the latest one still attached,
// not the latest ever created. Zero means that there is none.
uint32_t storage_server::get_last_client_id() {
  scoped_lock guard(mutex_);
  return clients_.empty() ? 0 : clients_.back()->get_id();
}

// The new size reaches sessions created from now on: create_client_agent hands the current value
// to each agent it builds, and nothing here visits the agents that exist already.
void storage_server::set_cluster_size(uint32_t bytes) {
  scoped_lock guard(mutex_);
  cluster_size_ = bytes;
}

uint32_t storage_server::get_cluster_size() {
  scoped_lock guard(mutex_);
  return cluster_size_;
}

const char* storage_server::get_address() { return address_.c_str(); }

void storage_server::set_local_access_for_all(bool on) {
  scoped_lock guard(mutex_);
  local_access_for_all_ = on;
}

void storage_server::set_include_credentials_in_backup(bool on) {
  scoped_lock guard(mutex_);
  include_credentials_in_backup_ = on;
}

bool storage_server::is_opened() {
  scoped_lock guard(mutex_);
  return opened_;
}

size_t storage_server::get_number_of_clients() {
  scoped_lock guard(mutex_);
  return clients_.size();
}

int storage_server::get_number_of_online_servers() {
  scoped_lock guard(mutex_);
  return n_online_remote_servers_;
}

// ---------------------------------------------------------------------------------------
// Sessions and links

void storage_server::remote_server_online(uint16_t sid) {
  // A collection spans the servers through the coordinator, server 0, so it is aborted when this
  // server is the coordinator or the newcomer is. A link between servers 1 and 2 leaves it
  // running. The call comes before mutex_ is taken, so the memory manager is not entered with the
  // server mutex held.
  if (id_ == 0 || sid == 0) memory_->abort_gc(false);
  scoped_lock guard(mutex_);
  n_online_remote_servers_ += 1;
}

// A server without a configured address still gets an agent, with an empty address: the slot then
// counts as listed in handshake, and connect_lower_servers passes over it.
server_agent* storage_server::create_server_agent(uint16_t sid) {
  std::string address;
  if (sid < peer_addresses_.size() && peer_addresses_[sid].has_value()) {
    address = *peer_addresses_[sid];
  }
  return new server_agent(this, sid, address);
}

// The counter is raised before use, so after open has reset it the first session gets 1. handshake
// calls this with mutex_ already held, which requires mutex_ to be recursive.
client_process* storage_server::create_client_agent() {
  scoped_lock guard(mutex_);
  client_counter_ += 1;
  return new client_agent(this, client_counter_, cluster_size_);
}

// Ends the life of a session in a fixed order: out of clients_, so that pin_clients cannot find
// it; out of the invalidation queue, once no flush holds it; then a wait for the broadcasts that
// pinned it earlier. Only after that is it deleted. The caller must not touch the client
// afterwards.
void storage_server::remove_client(client_process* client) {
  scoped_lock guard(mutex_);
  auto it = std::find(clients_.begin(), clients_.end(), client);
  if (it != clients_.end()) clients_.erase(it);
  // A flush or a broadcast that took the session before it left may still be using it.
  client_agent* agent = static_cast<client_agent*>(client);
  {
    std::unique_lock<std::mutex> queued(queued_mutex_);
    agent->leaving = true;  // nobody lists it again
    // A flush may still take the agent from queued_ while this waits, which raises flush_pins
    // again; the predicate is therefore tested anew at each wake-up. When the wait returns,
    // queued_mutex_ is held with no pins left, and the removal below happens under that same hold,
    // so no flush can slip in between.
    queued_released_.wait(queued, [&] { return agent->flush_pins == 0; });
    if (agent->in_queued_list) {
      std::erase(queued_, agent);
      agent->in_queued_list = false;
    }
  }
  // server_pins changes under mutex_, and unpin_clients needs that mutex to lower it, so the
  // event's wait has to give the mutex up meanwhile. Resetting before waiting discards an old
  // signal; the loop tests the count again because a signal may come while another broadcast still
  // has this session pinned.
  while (agent->server_pins != 0) {
    unpin_event_.reset();
    n_unpin_waiters_ += 1;
    unpin_event_.wait();
    n_unpin_waiters_ -= 1;
  }
  delete client;
  // While the server is closing, the last session to go wakes close, which waits for clients_ to
  // be empty before it closes the managers that sessions use.
  if (!opened_ && clients_.empty()) close_event_.signal();
}

void storage_server::remote_server_offline(server_agent* agent) {
  // The address, not the channel name: a new link may be installing its name right now.
  console_message(trace_class::important, "Server '%s' is now offline\n",
                  agent->get_address().c_str());
  // A collection cannot end without the coordinator, nor at the coordinator without a
  // participant: it is aborted (a sweep that has begun ends on its own).
  if (id_ == 0 || agent->get_peer_id() == 0) memory_->abort_gc(false);
  scoped_lock guard(mutex_);
  n_online_remote_servers_ -= 1;
  // The signal matters during close alone, which disconnects all agents and then waits for this
  // count to fall to zero before it deletes them.
  if (!opened_ && n_online_remote_servers_ == 0) close_event_.signal();
}

// The callback runs with mutex_ held, so it should be short, and it must not add or remove
// sessions: that would change clients_ in the middle of the loop.
void storage_server::for_each_client(client_fn fn, void* arg) {
  scoped_lock guard(mutex_);
  for (client_agent* c : clients_) fn(c, arg);
}

// Takes a snapshot of the sessions that can be used after mutex_ is released. Each pin makes
// remove_client wait before deleting that session, so every call must be matched by one
// unpin_clients with the same vector. A null `except` leaves nobody out.
std::vector<client_agent*> storage_server::pin_clients(const client_process* except) {
  std::vector<client_agent*> pinned;
  scoped_lock guard(mutex_);
  pinned.reserve(clients_.size());
  for (client_agent* c : clients_) {
    if (c == except) continue;
    c->server_pins += 1;
    pinned.push_back(c);
  }
  return pinned;
}

// After the counts are lowered a pinned pointer may dangle at any time, so the caller must be done
// with the sessions. The event is signalled when some remove_client is waiting, not on every
// broadcast.
void storage_server::unpin_clients(const std::vector<client_agent*>& pinned) {
  if (pinned.empty()) return;
  scoped_lock guard(mutex_);
  for (client_agent* c : pinned) c->server_pins -= 1;
  if (n_unpin_waiters_ != 0) unpin_event_.signal();
}

// Puts a session on the list that flush_all_invalidations works through, once however often it is
// called: in_queued_list suppresses duplicates. A session that remove_client has marked as leaving
// is turned away, as the list would otherwise keep a pointer to a deleted agent.
void storage_server::note_queued(client_process* client) {
  client_agent* agent = static_cast<client_agent*>(client);
  std::lock_guard<std::mutex> guard(queued_mutex_);
  if (agent->in_queued_list || agent->leaving) return;
  agent->in_queued_list = true;
  queued_.push_back(agent);
}

void storage_server::flush_all_invalidations() {
  // Writes happen outside the server mutex, and only sessions with something queued are
  // visited: a client that does not read holds up nobody but its own session.
  std::vector<client_agent*> taken;
  {
    std::lock_guard<std::mutex> guard(queued_mutex_);
    if (queued_.empty()) return;
    // The swap takes the whole list in one step. Clearing in_queued_list lets note_queued list a
    // session again if something is queued for it during the flush, while flush_pins keeps it from
    // being deleted until this pass is over.
    taken.swap(queued_);
    for (client_agent* c : taken) {
      c->in_queued_list = false;
      c->flush_pins += 1;
    }
  }
  std::vector<client_agent*> still;
  for (client_agent* c : taken) {
    c->flush_invalidations();
    if (c->has_queued()) still.push_back(c);
  }
  std::lock_guard<std::mutex> guard(queued_mutex_);
  // What could not go now stays listed (the session's own thread writes it meanwhile).
  for (client_agent* c : still) {
    // note_queued may have listed the session again since the swap, and remove_client may have
    // begun to wait for it, so both flags are tested under the lock before it goes back on the
    // list.
    if (!c->in_queued_list && !c->leaving) {
      c->in_queued_list = true;
      queued_.push_back(c);
    }
  }
  // Pins go down last, under the same lock as the relisting, since from here on remove_client may
  // delete the sessions. All waiters are notified because several removals can be waiting, each
  // for its own agent.
  for (client_agent* c : taken) c->flush_pins -= 1;
  queued_released_.notify_all();
}

void storage_server::broadcast_message(client_process* sender, const dbs_request& header,
                                       const void* body, size_t length) {
  // One packed copy, shared by every session that has to queue it.
  auto batch = std::make_shared<std::vector<uint8_t>>(dbs_request::wire_size + length);
  header.pack(batch->data());
  // A message without a body may come with a null pointer, which memcpy must not be given even for
  // zero bytes.
  if (length != 0) std::memcpy(batch->data() + dbs_request::wire_size, body, length);
  std::shared_ptr<const std::vector<uint8_t>> shared = std::move(batch);
  // pin_clients returns with mutex_ released, so the sends run without it and a slow one does not
  // block logins or commits. The pins keep the sessions alive until unpin_clients.
  std::vector<client_agent*> pinned = pin_clients(sender);
  for (client_agent* c : pinned) c->send_message(shared);
  unpin_clients(pinned);
}

// ---------------------------------------------------------------------------------------
// Users

storage_server::login_check storage_server::check_login(const char* text, bool remote) {
  {
    scoped_lock guard(mutex_);
    if (auth_ == nullptr || (local_access_for_all_ && !remote)) return login_check::admitted;
  }
  // The first colon separates the two parts, so a password may contain colons and a name may not:
  // "ann:x:y" is user "ann" with password "x:y". Text without a colon is refused before the
  // manager is asked.
  const char* colon = std::strchr(text, ':');
  if (colon == nullptr) return login_check::refused;
  std::string user(text, colon);
  // Without the server mutex: the manager guards itself, and verifying a hashed password
  // must not hold up the other sessions' commits.
  return auth_->authenticate(user.c_str(), colon + 1) ? login_check::password_checked
                                                      : login_check::refused;
}

// The request header is not used; the decision rests on the text and on whether the connection is
// remote. Both ways of being let in count as true.
bool storage_server::authorize(const dbs_request&, const char* text, bool remote) {
  return check_login(text, remote) != login_check::refused;
}

// With no authentication manager, or with credentials excluded from backups, there is nothing to
// read; that counts as success, so a restore is not failed for it. backup_credentials follows the
// same rule for writing.
bool storage_server::restore_credentials(file* backup) {
  if (auth_ == nullptr || !include_credentials_in_backup_) return true;
  return auth_->read_credentials(backup);
}

bool storage_server::backup_credentials(file* backup) {
  if (auth_ == nullptr || !include_credentials_in_backup_) return true;
  return auth_->write_credentials(backup);
}

bool storage_server::has_authentication() const { return auth_ != nullptr; }

void storage_server::update_credentials() {
  if (auth_ != nullptr) auth_->reload();
}

void storage_server::add_user(const char* login, const char* password, bool scrambled) {
  if (auth_ != nullptr) auth_->add_user(login, password, scrambled);
}

// False covers both a server without authentication and a deletion that the manager did not carry
// out.
bool storage_server::del_user(const char* login) {
  return auth_ != nullptr && auth_->del_user(login);
}

// ---------------------------------------------------------------------------------------
// External BLOBs, backup, maintenance

bool storage_server::write_external_blob(uint32_t opid, const void* data, size_t size) {
  return tarvo::write_external_blob(external_blob_directory_.c_str(), opid, data, size);
}

bool storage_server::read_external_blob(uint32_t opid, void* buffer, size_t size) {
  return tarvo::read_external_blob(external_blob_directory_.c_str(), opid, buffer, size);
}

std::string storage_server::external_blob_file_name(uint32_t opid) const {
  return tarvo::external_blob_file_name(external_blob_directory_.c_str(), opid);
}

void storage_server::compactify() { memory_->compactify(); }

// ---------------------------------------------------------------------------------------
// Run-time settings

bool storage_server::apply(runtime_setting setting, uint64_t value) {
  // Several settings are 32 bits wide in their managers. Without this test 0x100000000 would be
  // cut to 0 and stored as if it had been asked for; instead such a value returns false and
  // changes nothing, while 0xFFFFFFFF still passes. The on/off settings take any nonzero value as
  // on.
  const bool fits32 = value <= 0xFFFFFFFFull;
  const uint32_t v32 = uint32_t(value);
  switch (setting) {
    case runtime_setting::max_data_file_size: memory_->set_max_data_file_size(value); return true;
    case runtime_setting::max_objects:
      if (!fits32) return false;
      memory_->set_max_objects(v32);
      return true;
    case runtime_setting::extension_quantum: memory_->set_extension_quantum(value); return true;
    case runtime_setting::blob_size: memory_->set_blob_size(value); return true;
    case runtime_setting::blob_offset: memory_->set_blob_offset(value); return true;
    case runtime_setting::gc_grey_set_threshold:
      if (!fits32) return false;
      memory_->set_gc_grey_set_threshold(v32);
      return true;
    case runtime_setting::gc_init_timeout: memory_->set_gc_init_timeout(value); return true;
    case runtime_setting::gc_init_allocated:
      if (!fits32) return false;
      memory_->set_gc_init_allocated(v32);
      return true;
    case runtime_setting::gc_init_used: memory_->set_gc_init_used(value); return true;
    case runtime_setting::gc_init_idle_period: memory_->set_gc_init_idle_period(value); return true;
    case runtime_setting::gc_init_min_allocated:
      if (!fits32) return false;
      memory_->set_gc_init_min_allocated(v32);
      return true;
    case runtime_setting::gc_response_timeout: memory_->set_gc_response_timeout(value); return true;
    case runtime_setting::max_log_size: transactions_->set_max_log_size(value); return true;
    case runtime_setting::max_log_size_for_backup:
      transactions_->set_max_log_size_for_backup(value);
      return true;
    case runtime_setting::preallocated_log_size:
      transactions_->set_preallocated_log_size(value);
      return true;
    case runtime_setting::logging_enabled: transactions_->set_logging_enabled(value != 0); return true;
    case runtime_setting::global_transaction_wait_timeout:
      transactions_->set_wait_timeout(value);
      return true;
    case runtime_setting::global_transaction_retry_timeout:
      transactions_->set_retry_timeout(value);
      return true;
    case runtime_setting::checkpoint_period: transactions_->set_checkpoint_period(value); return true;
    case runtime_setting::permanent_backup: transactions_->set_permanent_backup(value != 0); return true;
    case runtime_setting::dynamic_reclustering_limit:
      if (!fits32) return false;
      transactions_->set_dynamic_reclustering_limit(v32);
      return true;
    case runtime_setting::lock_timeout: object_manager_->set_lock_timeout(value); return true;
    case runtime_setting::cluster_size:
      if (!fits32) return false;
      set_cluster_size(v32);
      return true;
    case runtime_setting::local_access_for_all: set_local_access_for_all(value != 0); return true;
    case runtime_setting::include_credentials_in_backup:
      set_include_credentials_in_backup(value != 0);
      return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------
// Listing

void storage_server::show(const char* categories) {
  // mutex_ is held for the whole listing, so clients_ cannot change under the loop below; logins
  // and disconnects wait until the output is done.
  scoped_lock guard(mutex_);
  if (!opened_) {
    output("Server not opened");
    return;
  }
  const std::string what = categories != nullptr ? categories : "";
  // A category is selected when its word occurs anywhere in the text, so the words need no
  // particular separator or order: "memory class" prints both sections. Null or empty text selects
  // none.
  auto has = [&](const char* word) { return what.find(word) != std::string::npos; };
  if (has("version")) output("TARVO version %s\n", version_string);
  if (has("server")) {
    for (int i = 0; i < n_servers_; i++) {
      if (i == id_) {
        output("Local server %d: '%s'\n", i, address_.c_str());
      } else if (size_t(i) < agents_.size() && agents_[i] != nullptr) {
        output("Remote server %d: '%s' - %s\n", i, agents_[i]->get_address().c_str(),
               agents_[i]->is_connected() ? "online" : "offline");
      }
    }
    if (backup_started_ && backup_file_ != nullptr) {
      const char* name = backup_file_->get_name();
      output("Active backup process to file '%s'\n", name != nullptr ? name : "");
    }
  }
  if (has("client")) {
    output("Attached clients:\n");
    for (client_agent* c : clients_) object_manager_->dump_client(c);
  }
  // The transaction manager receives the full category text, not just the word that matched here.
  if (has("transaction")) transactions_->dump(what.c_str());
  if (has("memory")) {
    std::string text;
    memory_->dump(text);
    output("%s", text.c_str());
    object_manager_->dump_memory_usage();
    pool_->dump();
  }
  if (has("class")) {
    std::string text;
    classes_->dump(text);
    output("%s", text.c_str());
  }
}

// ---------------------------------------------------------------------------------------
// Open and close

bool storage_server::open(const char* database_config_name) {
  // Keeps open and close from overlapping. The failure paths below call close, which locks
  // admin_mutex_ again on this thread, so that mutex has to be recursive.
  scoped_lock admin(admin_mutex_);
  const std::string name = database_config_name != nullptr ? database_config_name : "";
  database_config config;
  database_config_status st = read_database_config(name, id_, config);
  // These three results end the attempt before any member is changed. Any other failure is
  // reported further down, after the agent table and the counters have been set up from the
  // configuration.
  if (st == database_config_status::cannot_open || st == database_config_status::bad_format ||
      st == database_config_status::too_few_entries) {
    console_message(open_error, "%s", database_config_message(st, name, id_, config).c_str());
    return false;
  }
  n_servers_ = config.n_servers;
  peer_addresses_ = config.addresses;
  for (server_agent* a : agents_) delete a;
  agents_.assign(size_t(n_servers_), nullptr);
  for (int i = 0; i < n_servers_; i++) {
    // The local server's slot stays null. Elsewhere a null slot is taken as "not a remote server",
    // so code that walks agents_ has to test for it.
    if (i != id_) agents_[size_t(i)] = create_server_agent(uint16_t(i));
  }
  {
    scoped_lock guard(mutex_);
    address_.clear();
    n_gateways_ = 0;
    n_online_remote_servers_ = 0;
    backup_started_ = false;
    clients_.clear();
    pending_.clear();
  }
  if (st != database_config_status::ok) {
    console_message(open_error, "%s", database_config_message(st, name, id_, config).c_str());
    return false;
  }
  address_ = config.own_address;
  connect_lower_servers();

  if (!pool_->open() || !memory_->open(this, this) || !object_manager_->open(this) ||
      !transactions_->open(this) || !classes_->open(this)) {
    {
      scoped_lock guard(mutex_);
      // close returns at once when opened_ is false. All managers are then shut down, including
      // those after the one that failed, because || stops at the first failure and close does not
      // know which it was.
      opened_ = true;  // so that close undoes what was opened
    }
    close();
    return false;
  }
  {
    scoped_lock guard(mutex_);
    opened_ = true;
    client_counter_ = 0;
  }
  pool_->initialize();
  memory_->initialize();
  object_manager_->start();
  transactions_->start();
  classes_->initialize();

  // The gateways come after the managers have been started, so a session accepted by one finds
  // them running.
  if (accept_remote_connections_) {
    std::unique_ptr<socket_t> g =
        socket_t::create_global(config.tcp_gateway_address(), socket_t::max_listen_queue_size);
    if (g->is_ok()) {
      socket_t* raw = g.get();
      {
        scoped_lock guard(mutex_);
        // Ownership moves to the member before the thread starts, because accept_loop compares its
        // raw pointer with tcp_gateway_ to learn whether its connections are remote. The raw
        // pointer stays valid: close resets the member after n_gateways_ has dropped to zero.
        // Counting the gateway here, not in the thread, keeps close from missing a thread that has
        // not run yet.
        tcp_gateway_ = std::move(g);
        n_gateways_ += 1;
      }
      start_thread(&storage_server::accept_thread, new gateway_start{this, raw}, pri_normal,
                   gateway_stack);
    } else {
      console_message(open_error, "Failed to open global accept socket: %s\n",
                      g->error_text().c_str());
    }
  }
  std::unique_ptr<socket_t> l = socket_t::create_local(address_);
  if (l->is_ok()) {
    socket_t* raw = l.get();
    {
      scoped_lock guard(mutex_);
      local_gateway_ = std::move(l);
      n_gateways_ += 1;
    }
    start_thread(&storage_server::accept_thread, new gateway_start{this, raw}, pri_normal,
                 gateway_stack);
  } else {
    console_message(open_error, "Failed to open local accept socket: %s\n",
                    l->error_text().c_str());
  }
  int running;
  {
    scoped_lock guard(mutex_);
    running = n_gateways_;
  }
  // One gateway is enough to run: a failed TCP socket leaves a server that local clients can
  // reach, and the reverse holds as well. With neither, nobody could connect, so the managers are
  // closed again.
  if (running == 0) {
    console_message(open_error, "Failed to create gateways\n");
    close();
    return false;
  }
  return true;
}

// Each pair of servers gets one link, started by the higher identifier: server 2 of 4 connects to
// 0 and 1 and waits for 3 to call. A server that cannot be reached is reported and skipped without
// failing open; it makes no attempt towards this one by itself, as it is the lower of the two.
void storage_server::connect_lower_servers() {
  for (int i = 0; i < id_ && i < n_servers_; i++) {
    if (size_t(i) >= peer_addresses_.size() || !peer_addresses_[size_t(i)].has_value()) continue;
    const std::string& address = *peer_addresses_[size_t(i)];
    if (address.size() >= max_login_name) {
      console_message(open_error, "Server name too long: '%s'\n", address.c_str());
      continue;
    }
    std::unique_ptr<socket_t> s = socket_t::connect(address, sck_auto, connect_attempts_);
    if (!s->is_ok()) {
      console_message(open_error, "Failed to connect server '%s': %s\n", address.c_str(),
                      s->error_text().c_str());
      continue;
    }
    server_agent* agent = agents_[size_t(i)];
    // When the peer refuses the login, the socket still belongs to `s` and is closed as the
    // iteration ends; the agent stays in the table without a link.
    if (agent->login(*s, id_, address_.c_str())) {
      agent->attach(std::move(s), address.c_str(), true);
    }
  }
}

// Must be called with mutex_ held, which the wait gives up so that other threads can change the
// state. close_event_ is shared by gateways, handshakes, sessions and links, so a wake-up does not
// prove that this condition has ended, and it is tested again. A null text waits silently.
template <typename Busy>
void storage_server::wait_while(Busy busy, const char* text) {
  while (busy()) {
    if (text != nullptr) console_message(trace_class::important, "%s", text);
    close_event_.reset();
    close_event_.wait();
  }
}

// Works from the outside in: no new connections, then no handshakes, sessions or backup, then no
// links, and finally the managers are closed. Each stage waits for the users of the next to be
// gone. A second call finds opened_ false and does nothing.
void storage_server::close() {
  scoped_lock admin(admin_mutex_);
  {
    scoped_lock guard(mutex_);
    if (!opened_) return;
    // Cleared before anything is woken: the accept loops leave when they see it, handshake creates
    // no further session, and the threads that remove the last user of a stage signal close_event_
    // because of it.
    opened_ = false;
    if (local_gateway_ != nullptr) local_gateway_->cancel_accept();
    if (tcp_gateway_ != nullptr) tcp_gateway_->cancel_accept();
    while (n_gateways_ != 0) {
      console_message(trace_class::important, "Close server: number of opened gateways: %d\n",
                      n_gateways_);
      close_event_.reset();
      close_event_.wait();
    }
    for (pending_connection* p : pending_) {
      // Shutting the socket down makes a handshake blocked in a read fail and finish. The pointer
      // is null when the handshake has handed its socket to the transaction manager for a standby.
      if (p->socket != nullptr) p->socket->shutdown();
    }
    wait_while([&] { return !pending_.empty(); }, "Close server: waiting pending handshakes\n");
    for (client_agent* c : clients_) c->abort();
  }
  // The managers are told to stop before the wait for the sessions, and with mutex_ released,
  // since remove_client needs that mutex to take a session off the list.
  pool_->shutdown();
  memory_->shutdown();
  object_manager_->stop();
  transactions_->stop();
  classes_->shutdown();
  {
    scoped_lock guard(mutex_);
    wait_while([&] { return !clients_.empty(); },
               "Close server: waiting until all clients will be disconnected\n");
    if (backup_started_) {
      console_message(trace_class::notify, "Waiting for termination of current backup\n");
      wait_while([&] { return backup_started_.load(); }, nullptr);
      console_message(trace_class::notify, "Backup terminated\n");
    }
  }
  for (server_agent* a : agents_) {
    if (a != nullptr) a->disconnect();
  }
  {
    scoped_lock guard(mutex_);
    while (n_online_remote_servers_ > 0) {
      console_message(trace_class::important,
                      "Close server: disconnect remote servers, n_online_remote_servers=%d\n",
                      n_online_remote_servers_);
      close_event_.reset();
      close_event_.wait();
    }
  }
  console_message(trace_class::important, "Close managers...\n");
  {
    scoped_lock guard(mutex_);
    local_gateway_.reset();
    tcp_gateway_.reset();
  }
  object_manager_->close();
  classes_->close();
  memory_->close();
  pool_->close();
  transactions_->close();
  // By now no link is online and the managers are closed, so nobody sends through an agent any
  // more. The emptied vector also makes is_server_online false for every identifier.
  for (server_agent* a : agents_) delete a;
  agents_.clear();
  console_message(trace_class::important, "Database shutdown completed...\n");
}

// ---------------------------------------------------------------------------------------
// Gateways and handshake

void storage_server::accept_thread(void* arg) {
  gateway_start* start = static_cast<gateway_start*>(arg);
  storage_server* server = start->server;
  socket_t* gateway = start->gateway;
  delete start;
  server->accept_loop(gateway);
}

void storage_server::accept_loop(socket_t* gateway) {
  const bool remote = [&] {
    scoped_lock guard(mutex_);
    return gateway == tcp_gateway_.get();
  }();
  for (;;) {
    // The wait for a connection happens without mutex_; the lock is then held for the rest of the
    // iteration except where it is released by hand. Those stretches must lock again before
    // `continue` or the end of the block, as the guard unlocks once more there.
    std::unique_ptr<socket_t> s = gateway->accept();
    scoped_lock guard(mutex_);
    // Tested before the null check, because cancel_accept in close ends the accept as well and
    // that is not an error to report.
    if (!opened_) break;
    if (s == nullptr) {
      console_message(handshake_error, "Failed to accept socket: %s\n",
                      gateway->error_text().c_str());
      // The pause keeps a persistent accept failure from spinning; the mutex is free meanwhile so
      // that sessions can go on.
      mutex_.unlock();
      sleep_ms(100);
      mutex_.lock();
      continue;
    }
    if (!connection_allowed()) {
      console_message(handshake_error, "Too many connections (%u): connection refused\n",
                      max_connections());
      mutex_.unlock();
      refuse_connection(*s);
      s.reset();
      mutex_.lock();
      continue;
    }
    pending_connection* p = new pending_connection{this, std::move(s), remote};
    // Listed before the thread starts, so that close and the connection limit see the handshake
    // from its beginning.
    pending_.push_back(p);
    int error = 0;
    if (try_start_thread(&storage_server::handshake_thread, p, pri_normal, handshake_stack,
                         error) == 0) {
      console_message(handshake_error,
                      "Failed to start a thread for a new connection (error %d): connection "
                      "refused\n",
                      error);
      // free_pending deletes the record, so the socket is moved out first to answer on it after
      // the mutex has been released.
      std::unique_ptr<socket_t> refused = std::move(p->socket);
      free_pending(p);
      mutex_.unlock();
      refuse_connection(*refused);
      refused.reset();
      // The system is short of threads: give it a moment before the next one.
      sleep_ms(10);
      mutex_.lock();
    }
  }
  scoped_lock guard(mutex_);
  // This is the thread's last use of the server: once the count is zero, close goes on to destroy
  // the gateway sockets.
  n_gateways_ -= 1;
  if (n_gateways_ == 0) close_event_.signal();
}

// Needs mutex_. Handshakes in progress count like sessions, or a burst of connections could pass
// the limit before any had logged in. With a limit of 100, 60 sessions and 39 handshakes still
// admit one more; a 40th handshake would make the next caller be refused. A limit of 0 means none.
bool storage_server::connection_allowed() const {
  const uint32_t limit = max_connections();
  return limit == 0 || clients_.size() + pending_.size() < limit;
}

void storage_server::refuse_connection(socket_t& s) {
  // A client that has not read yet has room for the answer; nobody waits for more.
  if (s.write_room() >= dbs_request::wire_size) {
    dbs_request refused;
    refused.cmd = cmd_refused;
    (void)write_message(s, refused, nullptr, 0, 100);
  }
  s.shutdown();
}

void storage_server::handshake_thread(void* arg) {
  pending_connection* p = static_cast<pending_connection*>(arg);
  p->server->handshake(p);
}

// Needs mutex_ held. The record goes with whatever socket it still owns, so a caller that wants
// the connection moves the socket out first.
void storage_server::free_pending(pending_connection* pending) {
  pending_.remove(pending);
  delete pending;
  if (!opened_ && pending_.empty()) close_event_.signal();
}

// Runs on its own thread and ends in one of four ways: refused or failed, handed over as a standby
// link, turned into a client session, or attached to a server agent. Each path frees `pending`
// exactly once. `s` refers to the socket that `pending` owns, so it must not be used after that,
// which is why messages and answers come before finish.
void storage_server::handshake(pending_connection* pending) {
  socket_t& s = *pending->socket;
  uint8_t raw[dbs_request::wire_size];
  auto finish = [&] {
    scoped_lock guard(mutex_);
    free_pending(pending);
  };
  auto answer = [&](dbs_request h) { (void)write_message(s, h, nullptr, 0); };
  if (!s.read(raw, sizeof raw)) {
    // A read that fails while the server is closing was most likely cut off by close itself, so it
    // is not reported.
    if (is_opened()) console_message(handshake_error, "Handshake failed: %s\n", s.error_text().c_str());
    finish();
    return;
  }
  dbs_request h = dbs_request::unpack(raw);
  if (h.cmd == cmd_standby_connect) {
    // The catch-up runs on this thread; close waits for it as for any pending handshake.
    std::unique_ptr<socket_t> link;
    {
      scoped_lock guard(mutex_);
      // The move is made under mutex_ because close looks at the sockets of the pending list under
      // that mutex.
      link = std::move(pending->socket);
    }
    transactions_->standby_connected(std::move(link), h);
    finish();
    return;
  }
  if (h.cmd != cmd_login && h.cmd != cmd_server_login) {
    console_message(handshake_error, "Bad request received while handshake: %d\n", int(h.cmd));
    // The reply is the received header with the command replaced, so the caller gets its other
    // fields back.
    dbs_request bye = h;
    bye.cmd = cmd_bye;
    answer(bye);
    finish();
    return;
  }
  // arg4 is the length of the name that follows. It is checked before the read because the name
  // goes into a fixed array: at most 254 bytes arrive, and the terminator then fits at index 254
  // or below.
  if (h.arg4 >= max_login_name) {
    console_message(handshake_error, "Login name too long: %d\n", int(h.arg4 > 0x7FFFFFFF ? -1 : int(h.arg4)));
    dbs_request bye = h;
    bye.cmd = cmd_bye;
    answer(bye);
    finish();
    return;
  }
  char name[max_login_name + 1];
  // A length of zero skips the read and leaves an empty name.
  if (h.arg4 != 0 && !s.read(name, h.arg4)) {
    if (is_opened()) console_message(handshake_error, "Handshake failed: %s\n", s.error_text().c_str());
    finish();
    return;
  }
  name[h.arg4] = '\0';

  if (h.cmd == cmd_login) {
    // Same-host connections have no address of their own: they share one throttle entry.
    const std::string peer = pending->remote ? s.get_peer_name() : std::string("local");
    // An incremental restore that is not finished refuses every login.
    const login_check check =
        logins_refused_ ? login_check::refused : check_login(name, pending->remote);
    if (check == login_check::refused) {
      // Each refusal from one address waits a little longer before it is answered.
      throttle_.delay_refusal(peer);
      // Only the user part is shown: the text after the colon is the password.
      if (char* colon = std::strchr(name, ':')) *colon = '\0';
      console_message(trace_class::error | trace_class::login | trace_class::time_stamp,
                      "Authorization of %s '%s' failed\n", "client", name);
      dbs_request refused;
      refused.cmd = cmd_refused;
      refused.arg4 = refusal_reason_;
      answer(refused);
      finish();
      return;
    }
    // A login admitted without a password check proves nothing about the caller, so it leaves the
    // throttle entry of that address alone.
    if (check == login_check::password_checked) throttle_.admitted(peer);
    dbs_request ok;
    ok.cmd = cmd_ok;
    answer(ok);
    // The session name is the login text up to its first colon.
    if (char* colon = std::strchr(name, ':')) *colon = '\0';
    console_message(trace_class::login | trace_class::time_stamp, "Open session for client '%s'\n",
                    name);
    client_agent* session;
    {
      scoped_lock guard(mutex_);
      // close may have begun since the answer was sent. It has then stopped counting on new
      // sessions, so none is created and the connection ends with the pending record.
      if (!opened_) {
        free_pending(pending);
        return;
      }
      session = static_cast<client_agent*>(create_client_agent());
      session->allow_user_management(check == login_check::password_checked);
      // The session joins clients_ and leaves pending_ under one hold of mutex_, so close cannot
      // find both lists without it, and the connection limit does not lose sight of it.
      clients_.push_back(session);
      session->attach(std::move(pending->socket), name, false);
      free_pending(pending);
    }
    session->serve();  // the session deletes itself at its end
    return;
  }

  // A link from another server of the database. Links carry commit decisions and collector
  // sweeps, so one is accepted only as the configuration allows it: from a higher identifier
  // (the higher server starts every link) and, over TCP, from that server's configured host.
  const int sid = h.arg2;
  const bool listed =
      sid < n_servers_ && size_t(sid) < agents_.size() && agents_[size_t(sid)] != nullptr;
  bool accepted = false;
  if (sid == id_) {
    console_message(handshake_error, "Attempt to start duplicated server %d\n", sid);
  } else if (!listed) {
    console_message(handshake_error, "Server %d is not in configuration file\n", sid);
  } else if (sid < id_) {
    console_message(handshake_error,
                    "Login of server %d refused: links are started by the higher server\n", sid);
  } else if (pending->remote &&
             !tcp_socket::host_has_address(agents_[size_t(sid)]->get_address(), s.get_peer_name())) {
    console_message(handshake_error,
                    "Login of server %d refused: connection from %s, not from its configured "
                    "host\n",
                    sid, s.get_peer_name().c_str());
  } else if (agents_[size_t(sid)]->get_address() != name) {
    // Every server of one host passes the host check: a server of another database that
    // reached this port (a port reused after its own server ended) would otherwise vote and
    // answer for server `sid` in this database's commits.
    console_message(handshake_error,
                    "Login of server %d refused: it names itself '%s', not its configured "
                    "address\n",
                    sid, name);
  } else {
    accepted = true;
  }
  dbs_request reply;
  reply.cmd = accepted ? cmd_ok : cmd_refused;
  answer(reply);
  if (accepted) {
    console_message(trace_class::login | trace_class::time_stamp,
                    "Establish connection with server %d: \"%s\"\n", sid, name);
    server_agent* agent = agents_[size_t(sid)];
    std::unique_ptr<socket_t> link;
    {
      scoped_lock guard(mutex_);
      // The agent takes over the socket, and the pending record is dropped before serve: the link
      // lives as long as the agent serves it, and close would otherwise wait for it as an
      // unfinished handshake.
      link = std::move(pending->socket);
      free_pending(pending);
    }
    agent->attach(std::move(link), agent->get_address().c_str(), false);
    // The link is served on this same thread, so the call returns when serving ends and the thread
    // finishes with it.
    agent->serve();
    return;
  }
  finish();
}

}  // namespace tarvo
