// The same-host channel over POSIX shared memory. Events are futex words in the shared block;
// a side is alive while it holds an open-file-description lock on its byte of the block's
// object, which the kernel drops when the process dies however it dies. Every value read
// from the shared block is checked before it is used: the peer may be broken or hostile.
#include "support/local_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "support/private_futex.h"
#include "support/spin_wait.h"
#include "support/sync.h"

namespace tarvo {

namespace {

constexpr uint32_t cap = local_channel_half::data_size;

// Roles of the four events, seen from one side (the connecting side rotates them by two).
enum : int {
  e_data_arrived = 0,  // in my receive half
  e_room_made = 1,     // I consumed data: room in the peer's send half
  e_data_written = 2,  // I wrote data: the peer's e_data_arrived
  e_room_for_me = 3,   // room in my send half: the peer's e_room_made
};

// Handshake words inside a half's data area (the half's bytes 16, 20, ...).
enum : int { hw_pid = 0, hw_second = 1, hw_nonce = 2 };

// How long a listener waits for a client before offering the connection token again.
constexpr int64_t accept_step_ms = 1000;
// Longest sleep of a wait that watches no peer.
constexpr int64_t idle_wait_ms = 1000;
// How long either side of the handshake waits for the other's next step.
constexpr int64_t handshake_ms = 5000;

std::atomic<uint32_t> connection_serial{0};

// Before it sleeps, a side that finds nothing to do spins this long (microseconds) watching
// the ring: a peer that answers within it costs no system call on either side.
constexpr int64_t spin_us = 50;

// Spins until `word` no longer holds `value` or the spin time is over; true when it changed.
bool spin_while_equal(const std::atomic<uint32_t>& word, uint32_t value) {
  const int64_t until = steady_us() + spin_us;
  for (int i = 1;; i++) {
    if (word.load(std::memory_order_acquire) != value) return true;
    cpu_relax();
    if ((i & 63) == 0 && steady_us() >= until) return false;
  }
}

// Handshake word `index` of a half: both sides read and write it, so it is atomic.
std::atomic_ref<uint32_t> shared_word(local_channel_half& h, int index) {
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(h.data + 4 * index));
}

void put_word(local_channel_half& h, int index, uint32_t value) {
  shared_word(h, index).store(value, std::memory_order_relaxed);
}

// Shared (not private) futex: the other side maps the same page in another process. Every
// sleeper wakes: the receiving side may have a reader and a watcher on one event, and the
// watcher leaves the signal to the reader.
void wake_all(std::atomic<uint32_t>& ev) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&ev), FUTEX_WAKE, INT32_MAX, nullptr, nullptr,
          0);
}

void signal_event(std::atomic<uint32_t>& ev) {
  if (ev.exchange(1, std::memory_order_acq_rel) == 0) wake_all(ev);
}

// True when another open file description holds a lock on byte `byte` of `fd`.
bool byte_locked_by_other(int fd, off_t byte) {
  struct flock fl{};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return true;  // cannot tell: assume alive
  return fl.l_type != F_UNLCK;
}

// A connection block name nobody can guess ahead: 32 random bits.
uint32_t random_serial() {
  uint32_t v = 0;
  if (getrandom(&v, sizeof v, 0) != ssize_t(sizeof v)) {
    v = uint32_t(steady_ms()) * 2654435761u ^ connection_serial.fetch_add(1);
  }
  return v;
}

// Takes the lock on `byte`, waiting until deadline_ms (steady clock) at most.
bool lock_byte_until(int fd, off_t byte, int64_t deadline_ms) {
  struct flock fl{};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  for (;;) {
    if (fcntl(fd, F_OFD_SETLK, &fl) == 0) return true;
    if (errno != EINTR && errno != EAGAIN && errno != EACCES) return false;
    if (steady_ms() >= deadline_ms) {
      errno = ETIMEDOUT;
      return false;
    }
    sleep_ms(5);
  }
}

bool lock_byte(int fd, off_t byte, bool wait) {
  struct flock fl{};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  int rc;
  do {
    rc = fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

void unlock_byte(int fd, off_t byte) {
  struct flock fl{};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  (void)fcntl(fd, F_OFD_SETLK, &fl);
}

local_channel_block* map_block(int fd) {
  void* p = mmap(nullptr, local_socket::object_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : static_cast<local_channel_block*>(p);
}

void unmap_block(local_channel_block* b) {
  if (b) munmap(b, local_socket::object_size);
}

void init_block(local_channel_block& b) {
  for (auto& h : b.half) {
    h.reader_waiting.store(0);
    h.writer_waiting.store(0);
    h.write_pos.store(0);
    h.read_pos.store(0);
  }
  for (auto& e : b.control.events) e.store(0);
  for (auto& c : b.control.closed) c.store(0);
  b.control.version = local_channel_control::current_version;
  std::atomic_ref<uint32_t>(b.control.magic).store(local_channel_control::magic_value);
}

// Opens an existing object for a client: it must belong to this user and be owner-only (so
// that nobody else can have made or changed it), whole, and carry the block's identification.
// Returns the descriptor and the mapping, or -1 with errno-style code in `err`.
int open_existing(const std::string& name, local_channel_block*& block, int& err) {
  block = nullptr;
  int fd = shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) {
    err = errno;
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || (st.st_mode & 077) != 0 || st.st_uid != geteuid() ||
      st.st_size < off_t(local_socket::object_size)) {
    // Another user's object is never taken: not even the superuser trusts a channel that
    // somebody else could have made.
    err = (st.st_mode & 077) != 0 || st.st_uid != geteuid() ? EACCES : EINVAL;
    ::close(fd);
    return -1;
  }
  block = map_block(fd);
  if (block == nullptr) {
    err = errno;
    ::close(fd);
    return -1;
  }
  if (std::atomic_ref<uint32_t>(block->control.magic).load() !=
          local_channel_control::magic_value ||
      block->control.version != local_channel_control::current_version) {
    err = EINVAL;
    unmap_block(block);
    block = nullptr;
    ::close(fd);
    return -1;
  }
  return fd;
}

// Creates a new owner-only object of the block's size; -1 with errno on failure.
int create_object(const std::string& name, local_channel_block*& block) {
  block = nullptr;
  int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (fchmod(fd, 0600) != 0 || ftruncate(fd, off_t(local_socket::object_size)) != 0 ||
      (block = map_block(fd)) == nullptr) {
    int err = errno;
    ::close(fd);
    shm_unlink(name.c_str());
    errno = err;
    return -1;
  }
  return fd;
}

// Names of the listeners this process has open, for remove_listener_objects.
std::mutex listener_names_lock;
std::vector<std::string>& listener_names() {
  static auto* names = new std::vector<std::string>();  // outlives static destructors
  return *names;
}

void note_listener(const std::string& name, bool open) {
  std::lock_guard<std::mutex> guard(listener_names_lock);
  auto& names = listener_names();
  if (open) {
    names.push_back(name);
  } else {
    std::erase(names, name);
  }
}

}  // namespace

void local_socket::remove_listener_objects() {
  // A fatal error may strike while the list is being changed; then leave it rather than wait.
  std::unique_lock<std::mutex> guard(listener_names_lock, std::try_to_lock);
  if (!guard.owns_lock()) return;
  for (const std::string& name : listener_names()) shm_unlink(name.c_str());
}

std::string local_socket::listen_object_name(const std::string& address) {
  std::string n = "/tarvo.";
  for (char c : address) n += c == '/' ? '_' : c;
  return n + ".shr";
}

std::string local_socket::connection_object_name(const std::string& address, uint32_t pid,
                                                 uint32_t serial) {
  std::string n = "/tarvo.";
  for (char c : address) n += c == '/' ? '_' : c;
  char tail[32];
  snprintf(tail, sizeof tail, ".%x.%x", pid, serial);
  return n + tail;
}

local_socket::~local_socket() { close(); }

void local_socket::attach(int fd, local_channel_block* block, bool server_side) {
  fd_ = fd;
  block_ = block;
  rotation_ = server_side ? 0 : 2;
  recv_ = &block->half[server_side ? 0 : 1];
  send_ = &block->half[server_side ? 1 : 0];
  peer_byte_ = server_side ? client_alive_byte : server_alive_byte;
  peer_gone_ = false;
  watched_ = true;
  wake_requested_ = false;
  error_ = ok;
  state_ = ss_open;
}

bool local_socket::open_listener(const std::string& address) {
  close();
  error_ = ok;
  name_ = address;
  const std::string shm = listen_object_name(address);
  local_channel_block* block = nullptr;
  int fd = create_object(shm, block);
  if (fd < 0 && errno == EEXIST) {
    // Left behind by a listener that died, or in use by a live one.
    int err = 0;
    int old = shm_open(shm.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (old < 0) return fail(errno);
    struct stat st;
    if (fstat(old, &st) != 0 || st.st_uid != geteuid()) {
      err = EACCES;
    } else if (byte_locked_by_other(old, server_alive_byte)) {
      err = EADDRINUSE;
    }
    ::close(old);
    if (err != 0) return fail(err);
    shm_unlink(shm.c_str());
    fd = create_object(shm, block);
  }
  if (fd < 0) return fail(errno);
  if (!lock_byte(fd, server_alive_byte, false)) {
    int err = errno == EAGAIN || errno == EACCES ? EADDRINUSE : errno;
    unmap_block(block);
    ::close(fd);
    return fail(err);
  }
  init_block(*block);
  attach(fd, block, true);
  shm_name_ = shm;
  listening_ = true;
  note_listener(shm, true);
  return true;
}

local_socket::wait_result local_socket::wait_event(std::atomic<uint32_t>& ev, int64_t deadline_ms,
                                                   int fd, off_t peer_byte,
                                                   bool stop_when_closed) {
  int64_t next_check = steady_ms() + liveness_check_ms;
  while (true) {
    if (ev.exchange(0, std::memory_order_acq_rel) != 0) return wr_signalled;
    if (stop_when_closed && state_ != ss_open) return wr_stopped;
    int64_t now = steady_ms();
    if (deadline_ms >= 0 && now >= deadline_ms) return wr_timed_out;
    if (peer_byte >= 0 && now >= next_check) {
      if (!byte_locked_by_other(fd, peer_byte)) {
        // A last signal may have come just before the peer went away.
        return ev.exchange(0) != 0 ? wr_signalled : wr_peer_dead;
      }
      next_check = now + liveness_check_ms;
    }
    // Without a peer to watch (an idle listener) the sleep lasts until the deadline, at most
    // a second; shutdown and close wake it through the event anyway.
    int64_t slice = peer_byte >= 0 ? next_check - now : idle_wait_ms;
    if (deadline_ms >= 0) slice = std::min(slice, deadline_ms - now);
    slice = std::clamp<int64_t>(slice, 1, peer_byte >= 0 ? liveness_check_ms : idle_wait_ms);
    timespec ts{time_t(slice / 1000), long(slice % 1000) * 1000000L};
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&ev), FUTEX_WAIT, 0, &ts, nullptr, 0);
  }
}

bool local_socket::peer_closed() {
  return block_->control.closed[rotation_ == 0 ? 1 : 0].load(std::memory_order_acquire) != 0;
}

bool local_socket::connect(const std::string& address, int max_attempts, int64_t delay) {
  close();
  error_ = ok;
  name_ = address;
  const std::string shm = listen_object_name(address);
  const int64_t deadline =
      steady_ms() + std::max<int64_t>(0, int64_t(std::max(max_attempts, 0)) * delay) * 1000;

  // 1. Find a live listener and take the connection token (its event 1).
  int fd = -1;
  local_channel_block* nb = nullptr;
  while (true) {
    int err = 0;
    fd = open_existing(shm, nb, err);
    if (fd < 0 && err != ENOENT && err != EINVAL) return fail(err);
    if (fd >= 0 && byte_locked_by_other(fd, server_alive_byte)) {
      wait_result r = wait_event(nb->control.events[1], deadline, fd, server_alive_byte, false);
      if (r == wr_signalled) break;
      if (r == wr_timed_out) {
        unmap_block(nb);
        ::close(fd);
        return fail(connection_timeout);
      }
      // The listener died: a new one may come in its place.
    }
    if (fd >= 0) {
      unmap_block(nb);
      ::close(fd);
    }
    int64_t left = deadline - steady_ms();
    if (left <= 0) return fail(connection_timeout);
    sleep_ms(std::min<int64_t>(left, 100));
  }

  // 2. Announce this client in half A. The lock on the client byte marks a live client in
  //    the handshake and keeps any other client (woken by a repeated token) waiting its turn.
  auto give_up = [&](int code) {
    unlock_byte(fd, client_alive_byte);
    unmap_block(nb);
    ::close(fd);
    return fail(code);
  };
  if (!lock_byte_until(fd, client_alive_byte, std::max(deadline, steady_ms() + handshake_ms))) {
    return give_up(errno == ETIMEDOUT ? int(connection_timeout) : errno);
  }
  uint32_t nonce = (uint32_t(getpid()) * 2654435761u) ^ uint32_t(steady_ms()) ^
                   (connection_serial.fetch_add(1) << 20);
  if (nonce == 0) nonce = 1;
  shared_word(nb->half[0], hw_pid).store(uint32_t(getpid()), std::memory_order_relaxed);
  shared_word(nb->half[0], hw_second).store(nonce, std::memory_order_release);
  signal_event(nb->control.events[0]);
  // A listener that took the announcement answers at once; one that does not is not waited
  // for without end.
  const int64_t answer_deadline = steady_ms() + handshake_ms;
  while (shared_word(nb->half[1], hw_nonce).load(std::memory_order_acquire) != nonce) {
    const wait_result r = wait_event(nb->control.events[2], answer_deadline, fd, server_alive_byte,
                                     false);
    if (r == wr_timed_out) return give_up(connection_timeout);
    if (r != wr_signalled) return give_up(connection_broken);
  }

  // 3. The listener has named this connection's block in half B; open it and answer.
  const uint32_t server_pid = shared_word(nb->half[1], hw_pid).load(std::memory_order_relaxed);
  const uint32_t serial = shared_word(nb->half[1], hw_second).load(std::memory_order_relaxed);
  int err = 0;
  local_channel_block* cb = nullptr;
  int cfd = open_existing(connection_object_name(address, server_pid, serial), cb, err);
  if (cfd < 0) return give_up(connection_broken);
  if (!lock_byte(cfd, client_alive_byte, false)) {
    unmap_block(cb);
    ::close(cfd);
    return give_up(connection_broken);
  }
  // The answer goes before the unlock (the listener takes an unlocked byte without an answer
  // for a dead client), and the unlock before the signal (the listener offers the next
  // token only when no client holds the byte).
  shared_word(nb->half[0], hw_nonce).store(nonce, std::memory_order_release);
  unlock_byte(fd, client_alive_byte);
  signal_event(nb->control.events[0]);
  unmap_block(nb);
  ::close(fd);
  attach(cfd, cb, false);
  return true;
}

std::unique_ptr<socket_t> local_socket::accept() {
  user_guard guard(*this);
  if (state_ != ss_open || !listening_) {
    fail(not_opened);
    return nullptr;
  }
  local_channel_block& nb = *block_;
  // 1. Offer the token until a client has announced itself in half A.
  put_word(nb.half[1], hw_pid, 0);
  put_word(nb.half[1], hw_second, uint32_t(getpid()));
  uint32_t nonce;
  while ((nonce = shared_word(nb.half[0], hw_second).load(std::memory_order_acquire)) == 0) {
    // A client that took the token and died before answering would block the others: the
    // token is offered again unless a client is in the middle of its handshake.
    if (!byte_locked_by_other(fd_, client_alive_byte)) signal_event(nb.control.events[1]);
    wait_event(nb.control.events[0], steady_ms() + accept_step_ms, -1, -1, true);
    if (state_ != ss_open) {
      fail(not_opened);
      return nullptr;
    }
  }
  shared_word(nb.half[0], hw_second).store(0, std::memory_order_relaxed);

  // 2. Create the connection's block and name it to the client.
  // Created exclusively under a name nobody can guess; a name taken already (by anyone)
  // only means another try.
  uint32_t serial = 0;
  std::string cname;
  local_channel_block* cb = nullptr;
  int cfd = -1;
  for (int attempt = 0; attempt < 16 && cfd < 0; attempt++) {
    serial = random_serial();
    cname = connection_object_name(name_, uint32_t(getpid()), serial);
    cfd = create_object(cname, cb);
    if (cfd < 0 && errno != EEXIST) break;
  }
  if (cfd < 0) {
    fail(errno);
    return nullptr;
  }
  auto discard = [&](int code) -> std::unique_ptr<socket_t> {
    unmap_block(cb);
    ::close(cfd);
    shm_unlink(cname.c_str());
    fail(code);
    return nullptr;
  };
  if (!lock_byte(cfd, server_alive_byte, false)) return discard(errno);
  init_block(*cb);
  shared_word(nb.half[1], hw_pid).store(uint32_t(getpid()), std::memory_order_relaxed);
  shared_word(nb.half[1], hw_second).store(serial, std::memory_order_relaxed);
  shared_word(nb.half[1], hw_nonce).store(nonce, std::memory_order_release);
  signal_event(nb.control.events[2]);

  // 3. The client answers once it has opened the block; then the name can go.
  const int64_t answer_deadline = steady_ms() + handshake_ms;
  while (shared_word(nb.half[0], hw_nonce).load(std::memory_order_acquire) != nonce) {
    wait_result r = wait_event(nb.control.events[0], answer_deadline, fd_, client_alive_byte, true);
    if (state_ != ss_open) return discard(not_opened);
    // A client that announced itself and does not open its block holds up nobody else.
    if (r == wr_timed_out) return discard(connection_timeout);
    if (r == wr_peer_dead &&
        shared_word(nb.half[0], hw_nonce).load(std::memory_order_acquire) != nonce) {
      return discard(connection_broken);
    }
  }
  shm_unlink(cname.c_str());
  auto s = std::make_unique<local_socket>();
  s->name_ = name_;
  s->attach(cfd, cb, true);
  return s;
}

ptrdiff_t local_socket::receive(char* buffer, size_t min_size, size_t max_size,
                                int64_t deadline_ms) {
  size_t got = 0;
  while (got < min_size) {
    if (state_ != ss_open || recv_ == nullptr) {
      fail(not_opened);
      return -1;
    }
    local_channel_half& h = *recv_;
    if (h.write_pos.load(std::memory_order_acquire) == h.read_pos.load(std::memory_order_relaxed)) {
      const uint32_t misses = spin_misses_.load(std::memory_order_relaxed);
      const bool hit = spin_worth_trying(misses) &&
                       spin_while_equal(h.write_pos, h.read_pos.load(std::memory_order_relaxed));
      spin_misses_.store(hit ? 0 : misses + 1, std::memory_order_relaxed);
    }
    // Sequentially consistent flag store and position load (and the reverse on the writer's
    // side): either the writer sees the flag or this reader sees the new position.
    h.reader_waiting.store(1);
    uint32_t w = h.write_pos.load();
    uint32_t r = h.read_pos.load(std::memory_order_relaxed);
    if (w >= cap || r >= cap) {
      h.reader_waiting.store(0, std::memory_order_relaxed);
      fail(connection_broken);
      return -1;
    }
    if (w == r) {
      if (peer_gone_) {
        h.reader_waiting.store(0, std::memory_order_relaxed);
        fail(connection_broken);
        return -1;
      }
      wait_result res = wait_event(event(e_data_arrived), deadline_ms, fd_, peer_byte_, true);
      h.reader_waiting.store(0, std::memory_order_relaxed);
      if (res == wr_timed_out) return ptrdiff_t(got);
      // Deliver what the peer wrote before it went away, then fail.
      if (res == wr_peer_dead || peer_closed()) peer_gone_ = true;
      continue;
    }
    h.reader_waiting.store(0, std::memory_order_relaxed);
    size_t n = std::min<size_t>(w > r ? w - r : cap - r, max_size - got);
    std::memcpy(buffer + got, h.data + r, n);
    got += n;
    h.read_pos.store(uint32_t((r + n) % cap));
    if (h.writer_waiting.load() != 0) signal_event(event(e_room_made));
  }
  return ptrdiff_t(got);
}

bool local_socket::read(void* buffer, size_t size) {
  user_guard guard(*this);
  if (size == 0) return true;
  return receive(static_cast<char*>(buffer), size, size, -1) == ptrdiff_t(size);
}

ptrdiff_t local_socket::read(void* buffer, size_t min_size, size_t max_size, int64_t timeout) {
  user_guard guard(*this);
  if (max_size == 0) return 0;
  // A minimum of 0 still waits for the first byte (or the time-out), as TCP does.
  min_size = std::clamp<size_t>(min_size, 1, max_size);
  int64_t deadline = timeout < 0 ? -1 : steady_ms() + timeout * 1000;
  return receive(static_cast<char*>(buffer), min_size, max_size, deadline);
}

bool local_socket::write(const void* buffer, size_t size) {
  return write(buffer, size, wait_forever);
}

size_t local_socket::write_room() {
  user_guard guard(*this);
  if (state_ != ss_open || send_ == nullptr || peer_gone_) return 0;
  const uint32_t w = send_->write_pos.load(std::memory_order_relaxed);
  const uint32_t r = send_->read_pos.load();
  if (w >= cap || r >= cap) return 0;
  // One byte stays free so that a full ring differs from an empty one.
  return w >= r ? cap - 1 - (w - r) : r - w - 1;
}

bool local_socket::write(const void* buffer, size_t size, int64_t timeout_ms) {
  user_guard guard(*this);
  int64_t deadline = timeout_ms < 0 ? -1 : steady_ms() + timeout_ms;
  const char* p = static_cast<const char*>(buffer);
  while (size > 0) {
    if (state_ != ss_open || send_ == nullptr) return fail(not_opened);
    local_channel_half& h = *send_;
    h.writer_waiting.store(1);
    uint32_t w = h.write_pos.load(std::memory_order_relaxed);
    uint32_t r = h.read_pos.load();
    if (w >= cap || r >= cap) {
      h.writer_waiting.store(0, std::memory_order_relaxed);
      return fail(connection_broken);
    }
    // One byte stays free so that a full ring differs from an empty one.
    size_t room = w >= r ? cap - w - (r == 0 ? 1 : 0) : r - w - 1;
    if (room == 0) {
      if (peer_gone_) {
        h.writer_waiting.store(0, std::memory_order_relaxed);
        return fail(connection_broken);
      }
      wait_result res = wait_event(event(e_room_for_me), deadline, fd_, peer_byte_, true);
      h.writer_waiting.store(0, std::memory_order_relaxed);
      if (res == wr_timed_out) return fail(write_timed_out);
      if (res == wr_peer_dead || peer_closed()) peer_gone_ = true;
      continue;
    }
    h.writer_waiting.store(0, std::memory_order_relaxed);
    size_t n = std::min(room, size);
    std::memcpy(h.data + w, p, n);
    p += n;
    size -= n;
    h.write_pos.store(uint32_t((w + n) % cap));
    if (h.reader_waiting.load() != 0) signal_event(event(e_data_written));
    if (deadline >= 0) deadline = steady_ms() + timeout_ms;
  }
  return true;
}

void local_socket::get_error_text(char* buffer, size_t size) {
  switch (int code = error_) {
    case ok: return copy_error_text(buffer, size, "ok");
    case not_opened: return copy_error_text(buffer, size, "socket not opened");
    case connection_broken: return copy_error_text(buffer, size, "connection is broken");
    case connection_timeout: return copy_error_text(buffer, size, "connection timeout expired");
    case write_timed_out: return copy_error_text(buffer, size, "write time-out expired");
    default: return system_error_text(code, buffer, size);
  }
}

bool local_socket::cancel_accept() { return shutdown(); }

bool local_socket::shutdown() {
  user_guard guard(*this);
  int expected = ss_open;
  if (state_.compare_exchange_strong(expected, ss_shutdown) && block_ != nullptr) {
    // Wake this side's blocked reader (or accept), writer and watcher.
    signal_event(event(e_data_arrived));
    signal_event(event(e_room_for_me));
    wake_watcher();
  }
  return true;
}

bool local_socket::input_ready() {
  if (state_ != ss_open || recv_ == nullptr || peer_gone_) return true;
  const local_channel_half& h = *recv_;
  if (h.write_pos.load(std::memory_order_acquire) != h.read_pos.load(std::memory_order_relaxed))
    return true;
  // The peer said goodbye: the read fails at once instead of waiting for the liveness check.
  if (peer_closed()) peer_gone_ = true;
  return peer_gone_;
}

bool local_socket::wait_input() {
  user_guard guard(*this);
  int64_t next_check = steady_ms() + liveness_check_ms;
  for (;;) {
    if (state_ != ss_open || recv_ == nullptr) return true;
    if (wake_requested_.exchange(false)) return true;
    if (!watched_.load()) {
      // A reader takes what arrives; sleep until the watch comes back or a wake.
      const uint32_t seen = watcher_word_.load();
      watcher_parked_.store(true);
      if (!watched_.load() && !wake_requested_.load() && state_ == ss_open)
        futex_sleep(watcher_word_, seen);
      watcher_parked_.store(false);
      continue;
    }
    local_channel_half& h = *recv_;
    h.reader_waiting.store(1);
    if (input_ready()) return true;
    std::atomic<uint32_t>& ev = event(e_data_arrived);
    if (ev.exchange(0, std::memory_order_acq_rel) != 0) {
      // A reader that took the socket meanwhile may sleep on this signal: give it back.
      if (!watched_.load()) {
        ev.store(1);
        wake_all(ev);
      }
      continue;
    }
    const int64_t now = steady_ms();
    if (now >= next_check) {
      if (!byte_locked_by_other(fd_, peer_byte_)) {
        peer_gone_ = true;
        return true;
      }
      next_check = now + liveness_check_ms;
    }
    // Sleeps until a signal comes, without taking it: it may be for a reader.
    const int64_t slice = std::clamp<int64_t>(next_check - now, 1, liveness_check_ms);
    timespec ts{time_t(slice / 1000), long(slice % 1000) * 1000000L};
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&ev), FUTEX_WAIT, 0, &ts, nullptr, 0);
  }
}

void local_socket::wake_watcher() {
  watcher_word_.fetch_add(1);
  if (watcher_parked_.load()) futex_wake_all(watcher_word_);
  if (block_ != nullptr) wake_all(event(e_data_arrived));
}

void local_socket::wake_input() {
  user_guard guard(*this);
  wake_requested_.store(true);
  wake_watcher();
}

void local_socket::watch_input(bool on) {
  user_guard guard(*this);
  if (state_ != ss_open || recv_ == nullptr) return;
  local_channel_half& h = *recv_;
  if (!on) {
    // The reader that takes the socket sets the flag again when it has to sleep.
    watched_.store(false);
    h.reader_waiting.store(0);
    return;
  }
  watched_.store(true);
  h.reader_waiting.store(1);
  if (watcher_parked_.load()) {
    watcher_word_.fetch_add(1);
    futex_wake_all(watcher_word_);
  }
  if (input_ready()) signal_event(event(e_data_arrived));
}

void local_socket::release() {
  if (block_ != nullptr) {
    if (!listening_) {
      // Tell the peer at once rather than at its next liveness check.
      block_->control.closed[rotation_ == 0 ? 0 : 1].store(1, std::memory_order_release);
      unlock_byte(fd_, rotation_ == 0 ? server_alive_byte : client_alive_byte);
      signal_event(event(e_data_written));
      signal_event(event(e_room_made));
    }
    unmap_block(block_);
    block_ = nullptr;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (listening_ && !shm_name_.empty()) {
    shm_unlink(shm_name_.c_str());
    note_listener(shm_name_, false);
  }
  shm_name_.clear();
  listening_ = false;
  recv_ = send_ = nullptr;
}

bool local_socket::close() {
  const int previous = state_.exchange(ss_close);
  if (previous == ss_close && block_ == nullptr) return true;
  // Release this socket's own blocked operations (they see the state once woken) and wait
  // until every one has left before the block goes.
  while (block_ != nullptr && has_users()) {
    signal_event(event(e_data_arrived));
    signal_event(event(e_room_for_me));
    wake_watcher();
    sleep_ms(1);
  }
  const bool was_open = block_ != nullptr;
  release();
  if (was_open) error_ = not_opened;
  return true;
}

std::string local_socket::get_peer_name(int* port) {
  if (port) *port = 0;
  return "127.0.0.1";
}

}  // namespace tarvo
