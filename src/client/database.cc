// The database: reads the configuration file, opens one storage per listed sid, and forwards
// what applies to all of them. Guarded by the database mutex.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/client_messages.h"
#include "client/dbs_client_storage.h"
#include "support/console.h"
#include "tarvo/database.h"

namespace tarvo {

namespace {

// Each thread has its own manager: attach() creates it, detach() deletes it, and the byte counters
// below are read from it.
thread_local transaction_manager* current_manager = nullptr;

// "sid:address": the address is the text after the first colon up to white space.
bool parse_entry(const char* line, long& sid, std::string& address) {
  // "1:alpha:6100 x" gives sid 1 and address "alpha:6100". The number must touch its colon and the
  // address must follow at once, so "1 :a" and "1: a" are both refused. The range of sid is left
  // to the caller.
  const char* p = line;
  while (*p == ' ' || *p == '\t') p++;
  char* end;
  sid = std::strtol(p, &end, 10);
  if (end == p || *end != ':') return false;
  p = end + 1;
  const char* q = p;
  while (*q != 0 && !std::isspace(static_cast<unsigned char>(*q))) q++;
  if (q == p) return false;
  address.assign(p, q);
  return true;
}

}  // namespace

transaction_manager* transaction_manager::current_thread() { return current_manager; }
// Only the pointer is replaced. The previous manager is not deleted, so whoever swaps managers
// must keep hold of it.
void transaction_manager::set_current_thread(transaction_manager* mng) { current_manager = mng; }

// Replaced at link time by the transaction layer's definition when it is linked in.
__attribute__((weak)) transaction_manager* make_transaction_manager() {
  return new transaction_manager();
}

database::database() = default;

database::~database() { close(); }

std::unique_ptr<dbs_storage> database::create_client_storage(sid_t sid) {
  // The storage gets storages[sid] as its application, so that slot must be filled first. Both
  // open functions store the new obj_storage before they open it.
  auto s = std::make_unique<dbs_client_storage>(storages[sid], sid);
  s->connect_attempts = connect_attempts;
  s->connect_delay = connect_delay;
  return s;
}

obj_storage* database::create_obj_storage(sid_t sid) { return new obj_storage(this, sid); }

void database::disconnected(sid_t sid) { client_report("Server %d is disconnected\n", int(sid)); }

void database::login_refused(sid_t sid) {
  client_report("Authorization procedure fails at server %d\n", int(sid));
}

// The position in the list is the sid: "a:1, b:2" makes a:1 server 0 and b:2 server 1. On a
// database that is already open the arguments are ignored and the result is true.
bool database::open_servers(const std::string& servers, const char* user, const char* password) {
  scoped_lock guard(mtx);
  if (opened) return true;
  refused_login = false;
  std::vector<std::string> addresses;
  std::size_t at = 0;
  // With <= rather than <, a trailing comma still gives one more, empty entry: for "a," the second
  // round starts at 2, equal to the size, and is refused. An empty list fails the same way.
  while (at <= servers.size()) {
    std::size_t comma = servers.find(',', at);
    if (comma == std::string::npos) comma = servers.size();
    std::size_t b = at, e = comma;
    while (b < e && std::isspace(static_cast<unsigned char>(servers[b]))) b++;
    while (e > b && std::isspace(static_cast<unsigned char>(servers[e - 1]))) e--;
    if (b == e) {
      client_report("Bad server list '%s': an empty entry\n", servers.c_str());
      return false;
    }
    addresses.push_back(servers.substr(b, e - b));
    at = comma + 1;
  }
  // At most 65536 servers, so the highest sid is 65535.
  if (addresses.size() > 0x10000) {
    client_report("Bad server list: %zu servers\n", addresses.size());
    return false;
  }
  n_storages = addresses.size();
  storages.assign(n_storages, nullptr);
  // Set before the first connection, because close() returns at once when opened is false and a
  // failure below relies on it to undo the storages made so far. close() also locks mtx again, so
  // the mutex must let its holder do that.
  opened = true;
  for (std::size_t sid = 0; sid < addresses.size(); sid++) {
    storages[sid] = create_obj_storage(sid_t(sid));
    if (!storages[sid]->open(addresses[sid].c_str(), user, password)) {
      failed_sid = sid_t(sid);
      close();
      return false;
    }
  }
  attach();
  return true;
}

bool database::open(const char* config_file, const char* user, const char* password) {
  scoped_lock guard(mtx);
  if (opened) return true;
  refused_login = false;
  FILE* f = std::fopen(config_file, "r");
  if (f == nullptr) {
    client_report("Failed to open database configuration file: '%s'\n", config_file);
    return false;
  }
  char line[1024];
  char* end = nullptr;
  // If the file is empty, n stays -1 and the check below refuses it. A count of 0 is accepted and
  // opens a database without storages.
  long n = -1;
  if (std::fgets(line, sizeof line, f) != nullptr) n = std::strtol(line, &end, 10);
  if (end == line || n < 0 || n > 0x10000) {
    client_report("Bad format of configuration file '%s'\n", config_file);
    std::fclose(f);
    return false;
  }
  n_storages = std::size_t(n);
  storages.assign(n_storages, nullptr);
  opened = true;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    long sid;
    std::string address;
    // Lines that don't parse or whose sid is outside the count are skipped in silence: with a
    // count of 2, "2:host" is ignored. A sid that no line names keeps a null slot, which is why
    // other methods test for null.
    if (!parse_entry(line, sid, address) || sid < 0 || std::size_t(sid) >= n_storages) continue;
    if (storages[sid] != nullptr) {
      client_report("Duplicated entry in configuration file: %s", line);
      // The later entry wins. The slot is emptied before the old storage is closed, so it no
      // longer points to a storage that is going away.
      obj_storage* old = storages[sid];
      storages[sid] = nullptr;
      old->close();
    }
    storages[sid] = create_obj_storage(sid_t(sid));
    if (!storages[sid]->open(address.c_str(), user, password)) {
      failed_sid = sid_t(sid);
      std::fclose(f);
      close();
      return false;
    }
  }
  std::fclose(f);
  attach();
  return true;
}

// Closes from the highest sid down and empties each slot before closing its storage. A second call
// does nothing.
void database::close() {
  scoped_lock guard(mtx);
  if (!opened) return;
  for (std::size_t i = storages.size(); i-- > 0;) {
    obj_storage* s = storages[i];
    storages[i] = nullptr;
    if (s != nullptr) s->close();
  }
  storages.clear();
  n_storages = 0;
  opened = false;
  // Deletes the manager of the calling thread only. Other threads that attached must detach
  // themselves.
  detach();
}

void database::set_prefetch(bool on) { default_load_flags = on ? lf_prefetch : 0; }

void database::set_bulk_allocation(std::size_t count) { bulk_allocation = count; }

void database::send_message(std::uint32_t value) {
  // User messages go through server 0 alone, and are dropped when there is no such storage.
  if (obj_storage* s = get_storage(0)) s->send_message(value);
}

void database::push_message(std::uint32_t value) {
  if (obj_storage* s = get_storage(0)) s->push_message(value);
}

void database::send_messages() {
  if (obj_storage* s = get_storage(0)) s->send_messages();
}

void database::receive_message(std::uint32_t) {}

void database::attach() {
  if (current_manager == nullptr) current_manager = make_transaction_manager();
}

void database::detach() {
  delete current_manager;
  current_manager = nullptr;
}

void database::get_object(sid_t sid, opid_t opid, ref& out) {
  // A bad sid is a caller's error here and is asserted, not reported: the database must be open
  // and the slot filled.
  TARVO_ASSERT(opened && sid < n_storages);
  obj_storage* s = storages[sid];
  TARVO_ASSERT(s != NULL);
  object_lock_guard guard;
  out = ref::adopt(find_or_create_handle(s, opid, 1));
}

void database::get_root(sid_t sid, ref& out) { get_object(sid, root_opid, out); }

void database::add_user(const char* name, const char* password) {
  // Storages that are absent or not open are passed over. The client storage sends this without
  // waiting for an answer, so a refusal doesn't show here.
  for (obj_storage* s : storages)
    if (s != nullptr && s->opened) s->storage->add_user(name, password);
}

void database::del_user(const char* name) {
  for (obj_storage* s : storages)
    if (s != nullptr && s->opened) s->storage->del_user(name);
}

int database::start_gc() {
  // Collection is requested from server 0 only; 0 is returned when that storage can't be asked.
  obj_storage* s = opened ? get_storage(0) : nullptr;
  if (s == nullptr || !s->opened) return 0;
  scoped_lock guard(s->mtx);
  return s->storage->start_gc();
}

std::uint64_t database::get_used_size(sid_t sid) {
  obj_storage* s = get_storage(sid);
  // A missing storage also reports 0, so a caller comparing sizes has to test for null itself.
  if (s == nullptr || !s->opened) return 0;
  scoped_lock guard(s->mtx);
  return s->storage->get_used_size();
}

sid_t database::get_smallest_storage() {
  if (n_storages == 0) return 0xFFFF;
  sid_t best = 0;
  std::uint64_t best_size = get_used_size(0);
  // Runs downwards with a strict comparison. Sizes 50, 20, 20 give sid 2, since sid 1 is not
  // smaller than the 20 already found; a tie with sid 0 keeps sid 0.
  for (std::size_t i = n_storages; i-- > 1;) {
    if (get_storage(sid_t(i)) == nullptr) continue;
    std::uint64_t size = get_used_size(sid_t(i));
    // When slot 0 is empty its size of 0 would beat every other, so the first storage found
    // replaces it whatever its size.
    if (size < best_size || get_storage(best) == nullptr) {
      best = sid_t(i);
      best_size = size;
    }
  }
  return best;
}

std::uint64_t database::total_bytes_received() {
  // Sums the storages present now; after close() the list is empty and the total is 0.
  std::uint64_t n = 0;
  for (obj_storage* s : storages)
    if (s != nullptr && s->storage) n += s->storage->bytes_received;
  return n;
}

std::uint64_t database::total_bytes_sent() {
  std::uint64_t n = 0;
  for (obj_storage* s : storages)
    if (s != nullptr && s->storage) n += s->storage->bytes_sent;
  return n;
}

std::uint64_t database::thread_bytes_received() {
  // Counts what this thread itself read. Bytes read by a storage's receiver thread are credited to
  // that thread, not to the one that made the request.
  return current_manager != nullptr ? current_manager->bytes_received : 0;
}

std::uint64_t database::thread_bytes_sent() {
  return current_manager != nullptr ? current_manager->bytes_sent : 0;
}

void database::reset_counters() {
  for (obj_storage* s : storages) {
    if (s != nullptr && s->storage) {
      s->storage->bytes_received = 0;
      s->storage->bytes_sent = 0;
    }
  }
  // Other threads' managers keep their counts.
  if (current_manager != nullptr) current_manager->bytes_received = current_manager->bytes_sent = 0;
}

}  // namespace tarvo
