// Sockets between real processes: round trips over the same-host channel and TCP with a
// forked peer, and a peer killed with SIGKILL while the other side is blocked in a read or a
// write, which must be reported as a broken connection within a second.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "net_test_util.h"
#include "support/local_socket.h"
#include "support/socket.h"

namespace tarvo {
namespace {

using clock_type = std::chrono::steady_clock;

// One row of the table the tests loop over. make_address is a function rather than a string so
// that each test case asks for its own address when it runs.
struct transport {
  const char* name;
  std::function<std::string()> make_address;
  socket_kind kind;
};

// The order matters: the killed-peer cases pick the local row as transports[0] and the TCP row as
// transports[1].
const transport transports[] = {
    {"local", [] { return net_test::unique_name("pl"); }, sck_local},
    {"tcp", [] { return "127.0.0.1:" + std::to_string(testutil::free_port()); },
     sck_global},
};

std::unique_ptr<socket_t> listen_on(const transport& t, const std::string& address) {
  return t.kind == sck_global ? socket_t::create_global(address) : socket_t::create_local(address);
}

// Forks a child that runs `body` and exits with its result; the child may tell the parent
// "ready" through `ready_fd` (the parent waits for that byte when `wait_ready`).
class child_process {
 public:
  // The parent closes its write end before it reads, so a child that exits without reporting gives
  // end of file and a failed expectation instead of a hang. With `wait_ready` false the read end
  // closes at once, so such a body must leave `ready_fd` alone.
  child_process(std::function<int(int ready_fd)> body, bool wait_ready) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_ = fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      // _exit skips the exit handlers and stdio buffers inherited from the test runner, which
      // would otherwise run or be flushed a second time in the child.
      _exit(body(fds[1]));
    }
    ::close(fds[1]);
    if (wait_ready) {
      char c;
      EXPECT_EQ(::read(fds[0], &c, 1), 1) << "child did not get ready";
    }
    ::close(fds[0]);
  }
  ~child_process() {
    // After wait_exit pid_ is -1, and kill(-1, ...) would signal every process this user may
    // signal, so the check is essential.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      wait_exit();
    }
  }
  // Does not reap the child: pid_ stays set, and a later wait_exit or the destructor collects it.
  void kill_now() { kill(pid_, SIGKILL); }
  // Returns the exit code, or 128 plus the signal number: a child ended by SIGKILL (9) gives 137.
  // Call it once only, since waitpid would take the -1 left in pid_ as "any child".
  int wait_exit() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
};

void tell_ready(int fd) { (void)!::write(fd, "r", 1); }

TEST(net_process, round_trips_with_a_forked_server) {
  for (const transport& t : transports) {
    SCOPED_TRACE(t.name);
    // Made before the fork so both processes hold the same string; a local name contains the pid
    // and would differ if the child built it.
    const std::string address = t.make_address();
    // The server echoes blocks, each a 4-byte length and then that many bytes; length 0 ends it
    // with exit code 0. The codes 2 to 5 tell which step failed.
    child_process child(
        [&](int ready) {
          auto l = listen_on(t, address);
          if (!l->is_ok()) return 2;
          tell_ready(ready);
          auto s = l->accept();
          if (!s) return 3;
          std::vector<char> buf;
          while (true) {
            uint32_t len;
            if (!s->read(&len, 4)) return 4;
            if (len == 0) return 0;
            buf.resize(len);
            // The whole block is read before any of it is sent back, so the client can finish a 3
            // MiB write before it starts to read.
            if (!s->read(buf.data(), len) || !s->write(buf.data(), len)) return 5;
          }
        },
        true);
    auto c = socket_t::connect(address, t.kind, 5, 1);
    ASSERT_TRUE(c->is_ok()) << c->error_text();
    uint32_t seed = 0;
    for (uint32_t size : {1u, 64u, 8175u, 8176u, 100000u, 3u << 20}) {
      // A new seed per size, so bytes left over from an earlier round would not match.
      auto out = net_test::pattern(size, seed++);
      std::vector<unsigned char> in(size);
      ASSERT_TRUE(c->write(&size, 4) && c->write(out.data(), size)) << c->error_text();
      ASSERT_TRUE(c->read(in.data(), size)) << c->error_text();
      ASSERT_EQ(in, out) << size;
    }
    uint32_t zero = 0;
    ASSERT_TRUE(c->write(&zero, 4));
    EXPECT_EQ(child.wait_exit(), 0);
  }
}

TEST(net_process, many_client_processes_connect_at_once) {
  const int n_children = 8, n_round_trips = 200;
  for (const transport& t : transports) {
    SCOPED_TRACE(t.name);
    const std::string address = t.make_address();
    // Listening starts before the forks, so the children need no ready signal.
    auto l = t.kind == sck_global ? socket_t::create_global(address, 16)
                                  : socket_t::create_local(address);
    ASSERT_TRUE(l->is_ok()) << l->error_text();
    std::vector<std::unique_ptr<child_process>> children;
    for (int i = 0; i < n_children; i++) {
      children.push_back(std::make_unique<child_process>(
          [&, i](int) {
            auto s = socket_t::connect(address, t.kind, 10, 1);
            if (!s->is_ok()) return 2;
            for (int k = 0; k < n_round_trips; k++) {
              // With k below 200 no two children share a seed (child 3, round 7 uses 3007), so an
              // echo delivered to the wrong client shows up as exit code 4.
              auto out = net_test::pattern(64, uint32_t(i * 1000 + k));
              unsigned char in[64];
              if (!s->write(out.data(), 64) || !s->read(in, 64)) return 3;
              if (std::memcmp(in, out.data(), 64) != 0) return 4;
            }
            return 0;
          },
          false));
    }
    // Threads start only after all children are forked, as a forked child gets just the calling
    // thread and could inherit a lock held by another.
    std::vector<std::thread> sessions;
    for (int i = 0; i < n_children; i++) {
      std::shared_ptr<socket_t> s = l->accept();
      ASSERT_NE(s, nullptr) << l->error_text();
      sessions.emplace_back([s] {
        char buf[64];
        while (s->read(buf, 64) && s->write(buf, 64)) {
        }
      });
    }
    // The children go first: a session thread leaves its loop only when its client is gone and the
    // read fails.
    for (auto& c : children) EXPECT_EQ(c->wait_exit(), 0);
    for (auto& th : sessions) th.join();
  }
}

// Kills `child` after a short pause on another thread; `blocked` is the operation that must
// then fail. Returns the time from the kill to the failure.
std::chrono::milliseconds time_to_detect(child_process& child,
                                         const std::function<bool()>& blocked) {
  clock_type::time_point killed_at;
  std::thread killer([&] {
    // Gives the calling thread time to enter `blocked` and get stuck there before the kill.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    killed_at = clock_type::now();
    child.kill_now();
  });
  bool result = blocked();
  // Taken before the join so that joining is not measured; killed_at may be read only after it.
  auto failed_at = clock_type::now();
  killer.join();
  EXPECT_FALSE(result) << "the operation must fail once the peer is dead";
  return std::chrono::duration_cast<std::chrono::milliseconds>(failed_at - killed_at);
}

TEST(net_process, killed_peer_is_reported_as_broken_within_a_second) {
  enum who_dies { server_dies, client_dies };
  struct {
    const char* what;
    const transport& t;
    who_dies dies;
    bool blocked_in_write;
  } cases[] = {
      {"local: server killed, client reading", transports[0], server_dies, false},
      {"local: client killed, server reading", transports[0], client_dies, false},
      {"local: client killed, server writing into a full channel", transports[0], client_dies,
       true},
      {"tcp: server killed, client reading", transports[1], server_dies, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string address = c.t.make_address();
    std::unique_ptr<socket_t> mine;
    std::unique_ptr<socket_t> listener;
    std::unique_ptr<child_process> child;
    if (c.dies == server_dies) {
      child = std::make_unique<child_process>(
          [&](int ready) {
            auto l = listen_on(c.t, address);
            if (!l->is_ok()) return 2;
            tell_ready(ready);
            auto s = l->accept();
            if (!s || !s->write("hello", 5)) return 3;
            // Keeps the connection open and idle until SIGKILL, so the child never closes it in an
            // orderly way.
            pause();
            return 0;
          },
          true);
      mine = socket_t::connect(address, c.t.kind, 5, 1);
      ASSERT_TRUE(mine->is_ok()) << mine->error_text();
      char hello[5];
      // Taking the greeting proves the connection works and leaves nothing unread, so the next
      // read has to block.
      ASSERT_TRUE(mine->read(hello, 5)) << mine->error_text();
    } else {
      listener = listen_on(c.t, address);
      ASSERT_TRUE(listener->is_ok()) << listener->error_text();
      child = std::make_unique<child_process>(
          [&](int) {
            auto s = socket_t::connect(address, c.t.kind, 5, 1);
            if (!s->is_ok() || !s->write("hello", 5)) return 3;
            pause();
            return 0;
          },
          false);
      mine = listener->accept();
      ASSERT_NE(mine, nullptr) << listener->error_text();
      char hello[5];
      ASSERT_TRUE(mine->read(hello, 5)) << mine->error_text();
    }
    // The client never reads, so a write of 4 MiB is meant to fill the channel and block; the read
    // cases use only 16 bytes of it.
    std::vector<char> big(4 << 20);
    auto took = time_to_detect(*child, [&] {
      return c.blocked_in_write ? mine->write(big.data(), big.size())
                                : mine->read(big.data(), 16);
    });
    EXPECT_EQ(mine->error_text(), "connection is broken");
    EXPECT_LT(took.count(), 1000);
    // A killed listener leaves its object behind (the next listener would take it over).
    if (c.dies == server_dies && c.t.kind == sck_local) {
      // Reaps the killed listener before its object is removed, and leaves the destructor nothing
      // to do.
      child->wait_exit();
      shm_unlink(local_socket::listen_object_name(address).c_str());
    }
  }
}

}  // namespace
}  // namespace tarvo
