// TCP/IPv4 sockets over the Berkeley socket calls. Thread rules as in tcp_socket.h: the
// descriptor is atomic so that shutdown() from another thread sees the current one.
#include "support/tcp_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>
#include <cstring>

#include "support/spin_wait.h"
#include "support/sync.h"

namespace tarvo {

namespace {

// Shared by all sockets of the process and read afresh for each connection attempt, so a change
// also affects later attempts of a connect() already under way.
std::atomic<int64_t> the_connect_timeout_ms{5000};

// One connection attempt that waits at most `timeout_ms` for the peer: 0 or an errno.
int connect_bounded(int fd, const sockaddr_in& a, int64_t timeout_ms) {
  const int flags = fcntl(fd, F_GETFL);
  // Non-blocking for the attempt only, because a blocking connect would wait as long as the system
  // likes. A failed attempt leaves the flag set, which does no harm as connect() closes that
  // descriptor.
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
  int err = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    err = errno;
    // An interrupted connect goes on in the background just like one in progress, so both are
    // awaited with poll rather than by calling connect again.
    if (err == EINPROGRESS || err == EINTR) {
      const int64_t deadline = steady_ms() + timeout_ms;
      for (;;) {
        pollfd p{fd, POLLOUT, 0};
        const int64_t left = deadline - steady_ms();
        const int rc = left > 0 ? ::poll(&p, 1, int(std::min<int64_t>(left, 1 << 30))) : 0;
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return errno;
        if (rc == 0) return ETIMEDOUT;
        // Writable means only that the attempt has finished. SO_ERROR tells how, and overwrites
        // err: 0 for a connection, otherwise the reason, such as ECONNREFUSED.
        socklen_t len = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
        break;
      }
    }
  }
  // The reads and writes of this class count on recv and send that block, so the original flags
  // come back before the descriptor is used.
  if (err == 0 && fcntl(fd, F_SETFL, flags) != 0) return errno;
  return err;
}

// Closes a descriptor whose set-up call failed and returns that call's errno.
int close_after_failure(int fd) {
  // Saved first, since close may change errno.
  const int err = errno;
  ::close(fd);
  return err;
}

bool set_no_delay(int fd) {
  int on = 1;
  return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

// Resolves `host` to its IPv4 addresses; false when it has none.
bool resolve_ipv4(const std::string& host, int port, std::vector<sockaddr_in>& out) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) return false;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // Entries that do not hold a full IPv4 address are passed over. The port is filled in here
    // because getaddrinfo was given no service name.
    if (ai->ai_family != AF_INET || ai->ai_addrlen < sizeof(sockaddr_in)) continue;
    sockaddr_in a;
    std::memcpy(&a, ai->ai_addr, sizeof a);
    a.sin_port = htons(uint16_t(port));
    out.push_back(a);
  }
  freeaddrinfo(list);
  return !out.empty();
}

}  // namespace

tcp_socket::tcp_socket(int accepted_fd) {
  fd_ = accepted_fd;
  state_ = ss_open;
}

tcp_socket::~tcp_socket() { close(); }

// Splits at the first colon and demands a decimal port of 1 to 5 digits. ":8080" gives an empty
// host and port 8080, and the callers choose what an empty host means. "db:70000" passes the digit
// test but fails the range test. Port 0 is accepted. `host` may already be changed when the result
// is false.
bool tcp_socket::split_address(const std::string& address, std::string& host, int& port) {
  size_t colon = address.find(':');
  if (colon == std::string::npos) return false;
  host = address.substr(0, colon);
  const std::string digits = address.substr(colon + 1);
  if (digits.empty() || digits.size() > 5) return false;
  long value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value > 65535) return false;
  port = int(value);
  return true;
}

bool tcp_socket::open_listener(const std::string& address, int listen_queue_size) {
  close();
  error_ = ok;
  std::string host;
  int port = 0;
  if (!split_address(address, host, port)) return fail(bad_address);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  if (host.empty()) {
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
  } else if (strcasecmp(host.c_str(), "localhost") == 0) {
    // Loopback only: a service configured for "localhost" must not be reachable from
    // other hosts.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  } else {
    std::vector<sockaddr_in> addrs;
    if (host.size() >= 256 || !resolve_ipv4(host, port, addrs)) return fail(bad_address);
    // A listener binds a single address, so only the first one resolved is used, while connect()
    // goes through them all.
    addr = addrs.front();
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errno);
  int on = 1;
  // SO_REUSEADDR has to be set before bind; it lets a restarted service take its port again while
  // old connections linger in TIME_WAIT.
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd, listen_queue_size) != 0) {
    return fail(close_after_failure(fd));
  }
  // The descriptor is stored before the state, so a thread that sees ss_open finds a valid
  // descriptor.
  fd_ = fd;
  state_ = ss_open;
  return true;
}

// Goes through all addresses once per attempt and sleeps `delay` seconds between attempts. With 3
// attempts, 2 addresses and a delay of 2, that is at most 6 connections tried and two pauses of
// 2000 ms. When max_attempts is 0 or less nothing is tried and the result is connection_failed.
bool tcp_socket::connect(const std::string& address, int max_attempts, int64_t delay) {
  close();
  error_ = ok;
  std::string host;
  int port = 0;
  if (!split_address(address, host, port) || host.size() >= 256) return fail(bad_address);
  if (host.empty()) host = "localhost";
  std::vector<sockaddr_in> addrs;
  if (!resolve_ipv4(host, port, addrs)) return fail(bad_address);
  for (int attempt = 0; attempt < max_attempts; attempt++) {
    if (attempt > 0 && delay > 0) sleep_ms(delay * 1000);
    for (const sockaddr_in& a : addrs) {
      // Each try gets a fresh socket, as one whose connect failed cannot be relied on for another.
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return fail(errno);
      const int connect_error = connect_bounded(fd, a, connect_timeout_ms());
      if (connect_error == 0) {
        if (!set_no_delay(fd)) {
          return fail(close_after_failure(fd));
        }
        fd_ = fd;
        state_ = ss_open;
        return true;
      }
      ::close(fd);
      // Only a refusal is worth another try, since the service may still be starting. Any other
      // error, a time-out included, ends the call at once, even with addresses or attempts left.
      if (connect_error != ECONNREFUSED) return fail(connect_error);
    }
  }
  return fail(connection_failed);
}

bool tcp_socket::read(void* buffer, size_t size) {
  user_guard guard(*this);
  char* p = static_cast<char*>(buffer);
  // The timed read may have left a receive time-out on the descriptor; 0 removes it, so this read
  // blocks until all bytes are there.
  if (size > 0 && state_ == ss_open && !set_receive_timeout(0)) return false;
  while (size > 0) {
    if (state_ != ss_open) return fail(not_opened);
    ssize_t n = ::recv(fd_, p, size, 0);
    if (n > 0) {
      p += n;
      size -= size_t(n);
    } else if (n == 0) {
      // A close by the peer is a failure here even when part of the data has arrived; the caller
      // is not told how many bytes were stored.
      return fail(broken_pipe);
    } else if (errno != EINTR) {
      return fail(errno);
    }
  }
  return true;
}

bool tcp_socket::set_receive_timeout(int64_t ms) {
  // Remembers the value last set, so a run of reads with the same time-out costs no extra system
  // call. For 1500 ms the kernel gets 1 second and 500000 microseconds; 0 means no limit.
  if (receive_timeout_ms_.load(std::memory_order_relaxed) == ms) return true;
  timeval tv{};
  tv.tv_sec = time_t(ms / 1000);
  tv.tv_usec = suseconds_t((ms % 1000) * 1000);
  if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return fail(errno);
  receive_timeout_ms_.store(ms, std::memory_order_relaxed);
  return true;
}

// The wait happens in recv itself, bounded by the kernel's receive time-out: a read that
// has to wait costs one system call, not a poll and a recv.
ptrdiff_t tcp_socket::read(void* buffer, size_t min_size, size_t max_size, int64_t timeout) {
  user_guard guard(*this);
  char* p = static_cast<char*>(buffer);
  size_t got = 0;
  if (max_size == 0) return 0;
  min_size = std::min(min_size, max_size);
  // `timeout` is in seconds and covers the whole call, not each recv; a negative one means no
  // limit. The result is the number of bytes taken, which can be less than min_size, or 0, once
  // the time is up, and -1 on an error or a close by the peer.
  const int64_t deadline = timeout < 0 ? -1 : steady_ms() + timeout * 1000;
  do {
    if (state_ != ss_open) {
      fail(not_opened);
      return -1;
    }
    int64_t wait_ms = 0;  // none
    bool no_wait = false;  // the time is up: only what has arrived already
    if (deadline >= 0) {
      wait_ms = deadline - steady_ms();
      // A remaining time of 0 must not reach set_receive_timeout, where it would mean waiting
      // forever. MSG_DONTWAIT takes its place and collects what is already there, so a time-out of
      // 0 works as a plain check.
      no_wait = wait_ms <= 0;
    }
    if (!no_wait && !set_receive_timeout(wait_ms)) return -1;
    ssize_t n = ::recv(fd_, p + got, std::min(max_size - got, max_receive_chunk),
                       no_wait ? MSG_DONTWAIT : 0);
    if (n > 0) {
      got += size_t(n);
    } else if (n == 0) {
      fail(broken_pipe);
      return -1;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (deadline >= 0) break;  // the receive time-out ran out
    } else if (errno != EINTR) {
      fail(errno);
      return -1;
    }
  } while (got < min_size && got < max_size);
  return ptrdiff_t(got);
}

bool tcp_socket::write(const void* buffer, size_t size) {
  user_guard guard(*this);
  const char* p = static_cast<const char*>(buffer);
  while (size > 0) {
    if (state_ != ss_open) return fail(not_opened);
    // MSG_NOSIGNAL: a peer that went away gives EPIPE here instead of killing the process.
    ssize_t n = ::send(fd_, p, size, MSG_NOSIGNAL);
    if (n > 0) {
      p += n;
      size -= size_t(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Pauses before the next try, so that a full send buffer does not keep the processor busy.
      sleep_ms(100);
    } else if (n < 0 && errno != EINTR) {
      return fail(errno);
    }
  }
  return true;
}

bool tcp_socket::write(const void* buffer, size_t size, int64_t timeout_ms) {
  if (timeout_ms < 0) return write(buffer, size);
  user_guard guard(*this);
  const char* p = static_cast<const char*>(buffer);
  int64_t deadline = steady_ms() + timeout_ms;
  while (size > 0) {
    if (state_ != ss_open) return fail(not_opened);
    ssize_t n = ::send(fd_, p, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      p += n;
      size -= size_t(n);
      // Any progress restarts the clock, so timeout_ms limits how long the peer may stall, not the
      // whole transfer. A slow reader that keeps taking data never times out.
      deadline = steady_ms() + timeout_ms;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return fail(errno);
    const int64_t left = deadline - steady_ms();
    if (left <= 0) return fail(write_timed_out);
    pollfd pfd{fd_, POLLOUT, 0};
    // The cap keeps the wait within poll's int argument. Neither the end of the poll nor an
    // interruption decides anything: the loop sends again and checks the deadline itself.
    if (::poll(&pfd, 1, int(std::min<int64_t>(left, 1 << 30))) < 0 && errno != EINTR) {
      return fail(errno);
    }
  }
  return true;
}

// Estimates how many bytes a write could hand over now without waiting; 0 also stands for a closed
// socket or a failed query. With a reported buffer of 131072 and 20000 bytes queued, it is 65536 -
// 20000 = 45536.
size_t tcp_socket::write_room() {
  const int fd = fd_;
  if (state_ != ss_open || fd < 0) return 0;
  pollfd pfd{fd, POLLOUT, 0};
  if (::poll(&pfd, 1, 0) != 1 || (pfd.revents & POLLOUT) == 0) return 0;
  int buffer_size = 0;
  socklen_t length = sizeof buffer_size;
  int queued = 0;
  if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer_size, &length) != 0 ||
      ioctl(fd, SIOCOUTQ, &queued) != 0) {
    return 0;
  }
  // The kernel reports twice the payload it keeps (the rest is its own bookkeeping).
  const int64_t room = int64_t(buffer_size) / 2 - queued;
  return room > 0 ? size_t(room) : 0;
}

void tcp_socket::get_error_text(char* buffer, size_t size) {
  stream_error_text(error_, buffer, size);
}

std::unique_ptr<socket_t> tcp_socket::accept() {
  user_guard guard(*this);
  while (true) {
    if (state_ != ss_open) {
      fail(not_opened);
      return nullptr;
    }
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // shutdown() changes the state before it wakes a blocked accept, so a cancelled accept is
      // reported as not_opened and not as the EINVAL the system returns.
      fail(state_ == ss_open ? errno : int(not_opened));
      return nullptr;
    }
    linger l{1, accept_linger_seconds};
    if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0) {
      ::close(fd);
      fail(invalid_access_mode);
      return nullptr;
    }
    if (!set_no_delay(fd)) {
      fail(close_after_failure(fd));
      return nullptr;
    }
    return std::unique_ptr<socket_t>(new tcp_socket(fd));
  }
}

bool tcp_socket::cancel_accept() { return shutdown(); }

bool tcp_socket::shutdown() {
  user_guard guard(*this);
  int expected = ss_open;
  // Changes the state only from open, so a concurrent close() is never turned back into a
  // shutdown, and a repeated call succeeds without doing anything.
  if (!state_.compare_exchange_strong(expected, ss_shutdown)) return true;
  int fd = fd_;
  // A watcher whose wait is switched off would not see the end of the stream.
  wake_input();
  // On a listening socket this makes a blocked accept() return (EINVAL).
  if (fd >= 0 && ::shutdown(fd, SHUT_RDWR) != 0 && errno != ENOTCONN) return fail(errno);
  return true;
}

bool tcp_socket::close() {
  // Set before anything is woken, so that a thread coming out of a blocked call finds the socket
  // closed and leaves its loop.
  state_ = ss_close;
  int fd = fd_.load();
  if (fd < 0) return true;
  // A thread blocked in recv, send or accept is not woken by close alone, and the
  // descriptor must not be released (and its number reused) while one is inside.
  (void)::shutdown(fd, SHUT_RDWR);
  return release_descriptor(fd);
}

// Creates the epoll set on first use: an eventfd that wake_input() writes to, and the socket
// itself. The first test avoids the mutex once the set exists; the second catches a thread that
// built it meanwhile. On failure nothing is stored, so a later call tries again.
bool tcp_socket::ensure_watch() {
  if (watch_fd_.load(std::memory_order_acquire) >= 0) return true;
  std::lock_guard<std::mutex> g(watch_mutex_);
  if (watch_fd_.load(std::memory_order_relaxed) >= 0) return true;
  const int fd = fd_;
  if (fd < 0) return false;
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const int watch = wake < 0 ? -1 : ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event w{}, data{};
  w.events = EPOLLIN;
  w.data.fd = wake;
  data.events = 0;  // armed by the first wait
  data.data.fd = fd;
  if (watch < 0 || ::epoll_ctl(watch, EPOLL_CTL_ADD, wake, &w) != 0 ||
      ::epoll_ctl(watch, EPOLL_CTL_ADD, fd, &data) != 0) {
    if (watch >= 0) ::close(watch);
    if (wake >= 0) ::close(wake);
    return false;
  }
  // Stored before watch_fd_, so whoever sees a valid watch_fd_ also finds the eventfd.
  wake_fd_.store(wake, std::memory_order_release);
  watch_fd_.store(watch, std::memory_order_release);
  armed_ = false;
  return true;
}

void tcp_socket::arm(bool on) {
  epoll_event ev{};
  // One-shot: the entry fires once and stays silent until armed again, so unread input does not
  // wake the watcher over and over. Both callers hold watch_mutex_, which keeps armed_ in step
  // with the kernel's entry.
  ev.events = on ? EPOLLIN | EPOLLONESHOT : 0;
  ev.data.fd = fd_;
  (void)::epoll_ctl(watch_fd_.load(std::memory_order_relaxed), EPOLL_CTL_MOD, ev.data.fd, &ev);
  armed_ = on;
}

void tcp_socket::release_watch() {
  std::lock_guard<std::mutex> g(watch_mutex_);
  if (const int w = watch_fd_.exchange(-1); w >= 0) ::close(w);
  if (const int w = wake_fd_.exchange(-1); w >= 0) ::close(w);
}

// Blocks until there is input, the stream ends or wake_input() is called. True is no promise of
// data: a socket that is not open also gives true, so that the caller's next read reports the
// reason. False means that the watch could not be set up or waited on.
bool tcp_socket::wait_input() {
  user_guard guard(*this);
  if (state_ != ss_open) return true;
  if (!ensure_watch()) return false;
  const int watch = watch_fd_.load(std::memory_order_acquire);
  const int wake = wake_fd_.load(std::memory_order_acquire);
  {
    std::lock_guard<std::mutex> g(watch_mutex_);
    // Arms the entry again if it fired in an earlier wait. The mutex is dropped before epoll_wait,
    // so watch_input() can switch the watch while this thread sleeps.
    if (watched_ && !armed_) arm(true);
  }
  epoll_event ev[2];
  for (;;) {
    const int n = ::epoll_wait(watch, ev, 2, -1);
    if (n > 0) {
      for (int i = 0; i < n; i++) {
        if (ev[i].data.fd == wake) {
          // Reading sets the eventfd's counter back to 0, so several wake-ups before this point
          // count as one and the next wait can sleep again.
          std::uint64_t count = 0;
          (void)!::read(wake, &count, sizeof count);
        } else {
          std::lock_guard<std::mutex> g(watch_mutex_);
          armed_ = false;  // a one-shot entry is off once it fired
        }
      }
      return true;
    }
    if (n < 0 && errno != EINTR) return false;
  }
}

void tcp_socket::wake_input() {
  user_guard guard(*this);
  const int wake = wake_fd_.load(std::memory_order_acquire);
  // Without a watch nobody can be sleeping in epoll_wait. With one, the eventfd keeps its count,
  // so a wake-up sent just before the wait begins is not lost.
  if (wake < 0) return;
  const std::uint64_t one = 1;
  (void)!::write(wake, &one, sizeof one);
}

void tcp_socket::watch_input(bool on) {
  user_guard guard(*this);
  if (!ensure_watch()) return;
  std::lock_guard<std::mutex> g(watch_mutex_);
  watched_ = on;
  arm(on);
}

bool tcp_socket::input_ready() {
  const int fd = fd_;
  if (state_ != ss_open || fd < 0) return true;
  pollfd p{fd, POLLIN, 0};
  // Anything but "nothing yet" counts as ready, including a hang-up and a failed poll, so that the
  // caller reads and learns the cause there.
  return ::poll(&p, 1, 0) != 0;
}

int64_t tcp_socket::connect_timeout_ms() {
  return the_connect_timeout_ms.load(std::memory_order_relaxed);
}

void tcp_socket::set_connect_timeout_ms(int64_t ms) {
  // At least 1 ms, as a limit of 0 or less would end every attempt that cannot complete at once.
  the_connect_timeout_ms.store(ms > 0 ? ms : 1, std::memory_order_relaxed);
}

bool tcp_socket::host_has_address(const std::string& address, const std::string& ip) {
  std::string host;
  int port = 0;
  in_addr wanted{};
  if (!split_address(address, host, port) || host.size() >= 256 ||
      inet_pton(AF_INET, ip.c_str(), &wanted) != 1) {
    return false;
  }
  if (host.empty() || strcasecmp(host.c_str(), "localhost") == 0) {
    // An empty host or "localhost" stands for the whole loopback range, so any address whose first
    // octet is 127 matches and no lookup is made.
    return (ntohl(wanted.s_addr) >> 24) == 127;
  }
  std::vector<sockaddr_in> addrs;
  if (!resolve_ipv4(host, port, addrs)) return false;
  for (const sockaddr_in& a : addrs) {
    if (a.sin_addr.s_addr == wanted.s_addr) return true;
  }
  return false;
}

std::string tcp_socket::get_peer_name(int* port) {
  user_guard guard(*this);
  if (port) *port = 0;
  sockaddr_in a{};
  socklen_t len = sizeof a;
  int fd = fd_;
  if (fd < 0 || getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    fail(fd < 0 ? int(not_opened) : errno);
    return {};
  }
  char text[INET_ADDRSTRLEN];
  if (inet_ntop(AF_INET, &a.sin_addr, text, sizeof text) == nullptr) return {};
  if (port) *port = ntohs(a.sin_port);
  return text;
}

bool tcp_socket::reset() {
  state_ = ss_close;
  int fd = fd_.load();
  if (fd < 0) return true;
  // Lingering for 0 seconds makes close drop unsent data and send a reset instead of an orderly
  // end, so the peer can tell an abort from a finished stream.
  linger l{1, 0};
  (void)setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  return release_descriptor(fd);
}

bool tcp_socket::release_descriptor(int fd) {
  // Waits until no thread is inside a guarded method. The wake-up is repeated every round because
  // a thread may enter epoll_wait after an earlier one was already consumed. Only then are the
  // descriptors closed, so no thread can use a number that the system has given to another file.
  while (has_users()) {
    wake_input();
    sleep_ms(1);
  }
  release_watch();
  fd_ = -1;
  if (::close(fd) != 0) return fail(errno);
  return true;
}

bool tcp_socket::shutdown_sending() {
  user_guard guard(*this);
  int fd = fd_;
  if (state_ != ss_open || fd < 0) return fail(not_opened);
  // Ends only the sending direction: the peer reads to the end of the stream, while state_ stays
  // open and replies can still be received.
  if (::shutdown(fd, SHUT_WR) != 0) return fail(errno);
  return true;
}

bool reset_connection(socket_t& s) {
  if (auto* t = dynamic_cast<tcp_socket*>(&s)) return t->reset();
  return s.close();
}

bool shutdown_sending(socket_t& s) {
  if (auto* t = dynamic_cast<tcp_socket*>(&s)) return t->shutdown_sending();
  // A socket of another kind is closed altogether, so after this call no reply can be read from
  // it, unlike with TCP.
  return s.close();
}

}  // namespace tarvo
