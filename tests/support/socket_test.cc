// Behaviour that every kind of socket shares (round trips, bounded reads, peer close,
// shutdown, cancelled accept, many connections), run over each kind through one table, plus
// the TCP specifics and the automatic choice of connect. Threads stand in for the peers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "net_test_util.h"
#include "support/socket.h"
#include "support/tcp_socket.h"

namespace tarvo {
namespace {

using net_test::pattern;
using clock_type = std::chrono::steady_clock;

// Each factory returns the listener together with the address and kind that reach it. The fixture
// hands both on to connect, so TCP can force its kind while the other two leave the choice to
// sck_auto.
struct listening_endpoint {
  std::unique_ptr<socket_t> listener;
  std::string address;  // what a client passes to connect
  socket_kind kind;
};

// The table holds a factory rather than a ready listener. SetUp calls it for each test, so a
// listener that one test closes or cancels is not seen by the next.
struct socket_kind_case {
  const char* name;
  std::function<listening_endpoint()> listen;
};

listening_endpoint listen_tcp() {
  std::string address = "localhost:" + std::to_string(testutil::free_port());
  // The kind is forced because is_same_host_address is true for a "localhost" address, so sck_auto
  // would not be certain to exercise TCP here.
  return {socket_t::create_global(address, 64), address, sck_global};
}

listening_endpoint listen_inproc() {
  // The counter gives each call its own number: 2000, then 2001, and so on. It is a plain static
  // without a lock, so calls must not overlap.
  static int port = 2000;
  std::string address = "!" + net_test::unique_name("ip") + ":" + std::to_string(port++);
  return {socket_t::create_local(address), address, sck_auto};
}

listening_endpoint listen_local() {
  std::string address = net_test::unique_name("lc");
  return {socket_t::create_local(address), address, sck_auto};
}

// The result becomes the last part of the test's name, so case names must be unique and hold only
// letters, digits and underscores, as gtest demands.
std::string kind_name(const testing::TestParamInfo<socket_kind_case>& info) {
  return info.param.name;
}

class socket_kinds : public testing::TestWithParam<socket_kind_case> {
 protected:
  void SetUp() override {
    ep_ = GetParam().listen();
    // A fatal failure in SetUp makes gtest skip the test body, so tests may use ep_.listener
    // without checking it again.
    ASSERT_TRUE(ep_.listener->is_ok()) << ep_.listener->error_text();
  }

  std::unique_ptr<socket_t> connect_client() {
    // The 10 is the number of attempts and the 1 the pause between them in seconds; the
    // refused-connect test below pins down both with 3 and 1.
    return socket_t::connect(ep_.address, ep_.kind, 10, 1, 10);
  }

  // Connects a client and accepts it; both ends open.
  void connect_pair(std::unique_ptr<socket_t>& client, std::unique_ptr<socket_t>& server) {
    // Accept runs on its own thread so that a connect which has to wait for the other side can
    // still complete. The join must come before server is looked at, because the other thread
    // assigns it.
    std::thread t([&] { server = ep_.listener->accept(); });
    client = connect_client();
    t.join();
    ASSERT_TRUE(client->is_ok()) << client->error_text();
    ASSERT_NE(server, nullptr) << ep_.listener->error_text();
  }

  listening_endpoint ep_;
};

// Echo server for one connection: a 4-byte length, then that many bytes sent back; a length
// of 0 ends it.
void echo_lengths(socket_t& s) {
  std::vector<char> buf;
  while (true) {
    uint32_t len;
    // A failed read ends the echo as well, so the thread also returns when the client goes away
    // without sending the 0. The length travels in host byte order, since both ends live in one
    // process.
    if (!s.read(&len, sizeof len) || len == 0) return;
    buf.resize(len);
    // The whole message is read before any of it goes back. That lets a client write all its bytes
    // first and read afterwards, even when the message is far larger than what the connection can
    // buffer.
    if (!s.read(buf.data(), len) || !s.write(buf.data(), len)) return;
  }
}

TEST_P(socket_kinds, round_trips_of_small_and_large_transfers) {
  std::unique_ptr<socket_t> client, server;
  connect_pair(client, server);
  std::thread echo([&] { echo_lengths(*server); });
  // Sizes around the shared ring buffer's capacity, and ones many times larger.
  const uint32_t sizes[] = {1, 16, 64, 8175, 8176, 8177, 65536, 65537, 300001, 2u << 20};
  // Each size gets a seed of its own, so bytes left over from an earlier round should not pass for
  // the current one.
  uint32_t seed = 1;
  for (uint32_t size : sizes) {
    auto out = pattern(size, seed++);
    std::vector<unsigned char> in(size);
    ASSERT_TRUE(client->write(&size, sizeof size));
    ASSERT_TRUE(client->write(out.data(), size)) << client->error_text();
    ASSERT_TRUE(client->read(in.data(), size)) << client->error_text();
    ASSERT_EQ(in, out) << "size " << size;
  }
  // Without this 0 the echo thread would stay in its read and the join below would not return.
  uint32_t zero = 0;
  ASSERT_TRUE(client->write(&zero, sizeof zero));
  echo.join();
}

TEST_P(socket_kinds, both_directions_at_once) {
  std::unique_ptr<socket_t> client, server;
  connect_pair(client, server);
  // With 1 MiB each way, writes are likely to fill the buffers and wait for the readers, so each
  // socket has a read and a write in progress at the same time.
  const size_t size = 1 << 20;
  auto a = pattern(size, 7), b = pattern(size, 8);
  std::vector<unsigned char> got_a(size), got_b(size);
  // Each thread writes only its own element, and the array is read after the joins, so no lock is
  // needed.
  bool ok[4] = {};
  std::thread t1([&] { ok[0] = client->write(a.data(), size); });
  std::thread t2([&] { ok[1] = server->write(b.data(), size); });
  std::thread t3([&] { ok[2] = server->read(got_a.data(), size); });
  ok[3] = client->read(got_b.data(), size);
  t1.join();
  t2.join();
  t3.join();
  EXPECT_TRUE(ok[0] && ok[1] && ok[2] && ok[3]);
  EXPECT_EQ(got_a, a);
  EXPECT_EQ(got_b, b);
}

TEST_P(socket_kinds, bounded_read_returns_what_arrived_when_time_runs_out) {
  std::unique_ptr<socket_t> client, server;
  connect_pair(client, server);
  char buf[64];
  // Nothing at all arrives.
  auto start = clock_type::now();
  // The arguments are buffer, minimum, maximum and time-out in seconds. Running out of time gives
  // the count so far, here 0, and leaves the socket usable; a broken connection gives -1 instead,
  // as the peer-close test shows.
  EXPECT_EQ(client->read(buf, 1, sizeof buf, 1), 0);
  // The bound is 900 ms rather than the full second to leave room for timer rounding.
  EXPECT_GE(clock_type::now() - start, std::chrono::milliseconds(900));
  EXPECT_TRUE(client->is_ok());
  // Fewer bytes than the minimum arrive.
  ASSERT_TRUE(server->write("abc", 3));
  // Three bytes are fewer than the minimum of 10, so the read waits out its second and then
  // returns 3.
  EXPECT_EQ(client->read(buf, 10, sizeof buf, 1), 3);
  EXPECT_EQ(std::memcmp(buf, "abc", 3), 0);
  EXPECT_TRUE(client->is_ok());
  // More than the maximum is there: the read stops at the maximum.
  ASSERT_TRUE(server->write("0123456789", 10));
  // Ten bytes were sent and the maximum is 4, so 6 must stay queued. The next read puts them at
  // buf + 4, and the comparison of all 10 shows that none was lost or reordered.
  ptrdiff_t n = client->read(buf, 4, 4, socket_t::wait_forever);
  EXPECT_EQ(n, 4);
  EXPECT_EQ(client->read(buf + 4, 6, 6, 5), 6);
  EXPECT_EQ(std::memcmp(buf, "0123456789", 10), 0);
  // A time-out of 0 waits for nothing but still takes what is there.
  EXPECT_EQ(client->read(buf, 1, sizeof buf, 0), 0);
  ASSERT_TRUE(server->write("xyz", 3));
  ptrdiff_t got = 0;
  // A read with time-out 0 can run before the bytes have crossed, so it is repeated up to 1000
  // times with 5 ms pauses, about 5 s in all. The loop stops at the first read that returns
  // something other than 0.
  for (int i = 0; i < 1000 && got == 0; i++) {
    got = client->read(buf, 1, sizeof buf, 0);
    if (got == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(got, 3);
  EXPECT_EQ(std::memcmp(buf, "xyz", 3), 0);
}

TEST_P(socket_kinds, peer_close_fails_the_reader) {
  std::unique_ptr<socket_t> client, server;
  connect_pair(client, server);
  ASSERT_TRUE(server->write("xy", 2));
  ASSERT_TRUE(server->close());
  char buf[8];
  // Only 2 of the 8 bytes wanted ever come. The unbounded read reports failure when the peer
  // closes, not a short count.
  EXPECT_FALSE(client->read(buf, sizeof buf));
  EXPECT_FALSE(client->is_ok());
  EXPECT_EQ(client->error_text(), "connection is broken");
  // Clearing the error does not mend the connection: the bounded read after it still gives -1, not
  // the 0 of a time-out.
  client->clear_error();
  EXPECT_EQ(client->read(buf, 1, sizeof buf, 2), -1);
  EXPECT_TRUE(client->close());
  EXPECT_TRUE(client->close()) << "closing a closed socket succeeds";
}

TEST_P(socket_kinds, shutdown_from_another_thread_releases_a_blocked_reader) {
  std::unique_ptr<socket_t> client, server;
  connect_pair(client, server);
  std::atomic<bool> returned{false};
  // It starts as true so that only a read that really failed can turn it false. It needs no atomic
  // because it is checked after the join.
  bool result = true;
  std::thread reader([&] {
    char buf[16];
    result = client->read(buf, sizeof buf);
    returned = true;
  });
  // The pause gives the reader time to enter its read; the check that follows shows it has not
  // come back by itself before the shutdown.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(returned);
  EXPECT_TRUE(client->shutdown());
  reader.join();
  EXPECT_FALSE(result);
  // Shutdown leaves the socket in a state of its own, distinct from the ss_close that close()
  // leads to.
  EXPECT_EQ(client->get_state(), socket_t::ss_shutdown);
}

// What a link does to end its receiver thread: close the socket under it.
TEST_P(socket_kinds, close_from_another_thread_releases_blocked_reader_and_accept) {
  std::unique_ptr<socket_t> client, server;
  connect_pair(client, server);
  bool read_result = true;
  std::unique_ptr<socket_t> accepted;
  std::thread reader([&] {
    char buf[16];
    read_result = client->read(buf, sizeof buf);
  });
  std::thread acceptor([&] { accepted = ep_.listener->accept(); });
  // Both threads should be blocked by now, so the two closes below meet a read and an accept in
  // progress.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(client->close());
  EXPECT_TRUE(ep_.listener->close());
  reader.join();
  acceptor.join();
  EXPECT_FALSE(read_result);
  // An accept that ends because its listener was closed returns null, the same result as a
  // cancelled one.
  EXPECT_EQ(accepted, nullptr);
  EXPECT_EQ(client->get_state(), socket_t::ss_close);
}

TEST_P(socket_kinds, cancel_accept_releases_a_blocked_accept) {
  std::unique_ptr<socket_t> accepted;
  std::atomic<bool> returned{false};
  std::thread t([&] {
    accepted = ep_.listener->accept();
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(returned);
  // Unlike the test above, this ends the accept without closing the listener.
  EXPECT_TRUE(ep_.listener->cancel_accept());
  t.join();
  EXPECT_EQ(accepted, nullptr);
}

TEST_P(socket_kinds, many_concurrent_connections) {
  const int n_clients = 24, n_round_trips = 50;
  std::vector<std::thread> sessions;
  std::thread acceptor([&] {
    for (int i = 0; i < n_clients; i++) {
      // The shared pointer is copied into the session's lambda, which keeps the socket alive after
      // this loop iteration ends and until the echo is done.
      std::shared_ptr<socket_t> s = ep_.listener->accept();
      ASSERT_NE(s, nullptr) << ep_.listener->error_text();
      sessions.emplace_back([s] { echo_lengths(*s); });
    }
  });
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < n_clients; c++) {
    clients.emplace_back([&, c] {
      auto s = connect_client();
      if (!s->is_ok()) return;
      for (int i = 0; i < n_round_trips; i++) {
        // The seed differs for every client and round: client 3 in round 7 uses 3007, and rounds
        // stay below 1000. A reply delivered to the wrong client should therefore fail the
        // comparison.
        auto out = pattern(64, uint32_t(c * 1000 + i));
        unsigned char in[64];
        uint32_t len = 64;
        if (!s->write(&len, 4) || !s->write(out.data(), 64) || !s->read(in, 64) ||
            std::memcmp(in, out.data(), 64) != 0) {
          return;
        }
      }
      uint32_t zero = 0;
      // A client counts only after all its rounds and the closing 0 succeeded. The early returns
      // above leave good short of 24, which fails the test.
      if (s->write(&zero, 4)) good++;
    });
  }
  for (auto& t : clients) t.join();
  // The acceptor must be joined before sessions is walked, because it is the thread that appends
  // to that vector.
  acceptor.join();
  for (auto& t : sessions) t.join();
  EXPECT_EQ(good, n_clients);
}

TEST_P(socket_kinds, closed_socket_refuses_traffic) {
  std::unique_ptr<socket_t> client, server;
  connect_pair(client, server);
  ASSERT_TRUE(client->close());
  char c = 0;
  EXPECT_FALSE(client->write(&c, 1));
  EXPECT_EQ(client->error_text(), "socket not opened");
  EXPECT_EQ(client->get_state(), socket_t::ss_close);
}

// Runs one wait_input on its own thread; finish() joins it, shutting the socket down first
// when it has not returned within 10 s (so that a lost wake fails the test instead of hanging).
class watcher_thread {
 public:
  explicit watcher_thread(socket_t& s) : s_(s), t_([this] {
    result_ = s_.wait_input();
    returned_ = true;
  }) {}
  // Joining here lets a failed ASSERT leave the enclosing block early; destroying a std::thread
  // that is still joinable would terminate the process.
  ~watcher_thread() { (void)finish(); }
  bool finish() {
    // A second call, such as the destructor's after an explicit finish(), finds the thread already
    // joined and must not join again.
    if (!t_.joinable()) return returned_;
    for (int i = 0; i < 1000 && !returned_; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // This is sampled before the rescue shutdown, so a wait that ended only because of that
    // shutdown still counts as a failure.
    const bool in_time = returned_;
    if (!in_time) (void)s_.shutdown();
    t_.join();
    return in_time && result_;
  }

 private:
  socket_t& s_;
  std::atomic<bool> returned_{false};
  bool result_ = false;
  // The thread is declared last because members are initialised in declaration order: it starts
  // running at once and writes result_ and returned_, which must exist by then.
  std::thread t_;
};

// The watcher's wait ends for bytes, for wake_input, for bytes that came while it was not
// watching once the watch is back, and for shutdown and close.
TEST_P(socket_kinds, watcher_wait_ends_for_input_wake_rewatch_shutdown_and_close) {
  std::unique_ptr<socket_t> client, server;
  connect_pair(client, server);
  char c = 0;
  {
    watcher_thread w(*client);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(server->write("a", 1));
    EXPECT_TRUE(w.finish()) << "bytes";
    // The wait only reports input and takes none of it, so the byte is still there for the read
    // below, after which input_ready turns false.
    EXPECT_TRUE(client->input_ready());
    ASSERT_TRUE(client->read(&c, 1));
    EXPECT_FALSE(client->input_ready());
  }
  {
    watcher_thread w(*client);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    client->wake_input();
    EXPECT_TRUE(w.finish()) << "wake_input";
    // A wake ends the wait with true although no bytes came, so a true result alone does not
    // promise input.
    EXPECT_FALSE(client->input_ready());
  }
  {
    watcher_thread w(*client);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    client->watch_input(false);
    ASSERT_TRUE(server->write("b", 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The byte is already waiting at this point and nothing more will arrive, so turning the watch
    // back on has to notice it.
    client->watch_input(true);
    EXPECT_TRUE(w.finish()) << "bytes that came while not watched";
    ASSERT_TRUE(client->read(&c, 1));
    EXPECT_EQ(c, 'b');
  }
  {
    watcher_thread w(*client);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    client->watch_input(false);  // a shutdown ends the wait even when nothing is watched
    ASSERT_TRUE(client->shutdown());
    EXPECT_TRUE(w.finish()) << "shutdown";
    EXPECT_TRUE(client->input_ready()) << "a read fails at once";
  }
  // The first pair was shut down above, so the close case needs a fresh one.
  std::unique_ptr<socket_t> client2, server2;
  connect_pair(client2, server2);
  // The watcher holds a reference to the client and is declared after it, so it is destroyed, and
  // its thread joined, first.
  watcher_thread w(*client2);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(client2->close());
  EXPECT_TRUE(w.finish()) << "close";
}

// While the watch is off a reader takes the bytes itself, sleeping for them when they come
// late, and the watcher beside it neither takes them nor its wake-up.
TEST_P(socket_kinds, a_reader_gets_late_bytes_while_a_watcher_waits_beside_it) {
  std::unique_ptr<socket_t> client, server;
  connect_pair(client, server);
  std::atomic<bool> stop{false};
  std::atomic<int> watcher_returns{0};
  std::thread watcher([&] {
    while (!stop && client->wait_input()) watcher_returns++;
  });
  for (int round = 0; round < 30; round++) {
    // The watch goes off before the writer starts, and comes back on only after the read and the
    // join, so this round's bytes are meant for the reader alone.
    client->watch_input(false);
    std::thread writer([&] {
      // Rounds 0, 3, 6 and so on write at once, while the other 20 of the 30 write 2 ms late, so
      // that the reader is likely to be asleep already.
      std::this_thread::sleep_for(std::chrono::milliseconds(round % 3 == 0 ? 0 : 2));
      ASSERT_TRUE(server->write("wxyz", 4));
    });
    char buf[4];
    EXPECT_EQ(client->read(buf, 4, 4, 5), 4) << "round " << round;
    writer.join();
    client->watch_input(true);
  }
  // The flag is set before the wake. In the opposite order the watcher could use up the wake,
  // still see stop as false and go back to waiting.
  stop = true;
  client->wake_input();
  watcher.join();
  EXPECT_FALSE(client->input_ready()) << "every byte went to the reader";
}

INSTANTIATE_TEST_SUITE_P(all, socket_kinds,
                         testing::Values(socket_kind_case{"tcp", listen_tcp},
                                         socket_kind_case{"local", listen_local},
                                         socket_kind_case{"inproc", listen_inproc}),
                         kind_name);

// --- TCP specifics ---------------------------------------------------------------------

TEST(tcp_socket, refused_connect_retries_then_reports_the_limit) {
  // Nothing listens on a port that was just found free, so each attempt is refused.
  std::string address = "localhost:" + std::to_string(testutil::free_port());
  auto start = clock_type::now();
  auto s = socket_t::connect(address, sck_global, 3, 1);
  auto elapsed = clock_type::now() - start;
  EXPECT_FALSE(s->is_ok());
  EXPECT_EQ(s->error_text(), "exceed limit of attempts of connection to server");
  // Two pauses of one second between three attempts.
  EXPECT_GE(elapsed, std::chrono::milliseconds(1900));
  EXPECT_LT(elapsed, std::chrono::seconds(30));
}

TEST(tcp_socket, a_host_that_does_not_answer_fails_within_the_connect_time_out) {
  // A listener whose accept queue is full drops further connection requests unanswered,
  // as a host behind a packet filter does.
  const int port = testutil::free_port();
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Even a backlog of 0 lets some connections complete, and how many depends on the system, so the
  // loop below connects until one attempt times out, 8 times at most.
  ASSERT_EQ(listen(listener, 0), 0);
  // The time-out is shared by the whole process. It is put back before the ASSERT on timed_out,
  // which would otherwise leave the test with 300 ms still in force.
  const int64_t saved = tcp_socket::connect_timeout_ms();
  tcp_socket::set_connect_timeout_ms(300);
  // Keeping the earlier clients open keeps their places in the accept queue taken.
  std::vector<std::unique_ptr<socket_t>> held;
  bool timed_out = false;
  auto start = clock_type::now();
  for (int i = 0; i < 8 && !timed_out; i++) {
    // The clock restarts for each attempt, so elapsed covers only the last one, which is the one
    // that timed out.
    start = clock_type::now();
    held.push_back(socket_t::connect("127.0.0.1:" + std::to_string(port), sck_global, 1, 0));
    timed_out = !held.back()->is_ok();
  }
  const auto elapsed = clock_type::now() - start;
  tcp_socket::set_connect_timeout_ms(saved);
  ::close(listener);
  ASSERT_TRUE(timed_out) << "the queue never filled";
  EXPECT_EQ(held.back()->get_error_code(), ETIMEDOUT);
  EXPECT_GE(elapsed, std::chrono::milliseconds(250));
  EXPECT_LT(elapsed, std::chrono::seconds(3));
}

TEST(tcp_socket, malformed_addresses_are_bad_addresses) {
  // At 300 characters the host is longer than any DNS name may be.
  const std::string long_host(300, 'h');
  // In turn: no colon, an empty port, letters after the digits, a port above 65535, a negative
  // port and a host that does not resolve. The kind has to be forced, because a name without a
  // colon otherwise counts as an address on this host.
  const char* cases[] = {"nocolon", "127.0.0.1:", "127.0.0.1:12ab", "127.0.0.1:70000",
                         "127.0.0.1:-5", "no-such-host.invalid:80"};
  for (const char* address : cases) {
    SCOPED_TRACE(address);
    auto c = socket_t::connect(address, sck_global, 1, 0);
    EXPECT_EQ(c->error_text(), "bad address");
    auto l = socket_t::create_global(address);
    EXPECT_EQ(l->error_text(), "bad address");
  }
  EXPECT_EQ(socket_t::connect(long_host + ":80", sck_global, 1, 0)->error_text(), "bad address");
}

TEST(tcp_socket, options_of_listening_and_accepted_sockets) {
  int port = testutil::free_port();
  // The mixed case checks that "localhost" is recognised whatever its capitals; the address read
  // back from the bound socket must be loopback.
  auto l = socket_t::create_global("LocalHost:" + std::to_string(port));
  ASSERT_TRUE(l->is_ok()) << l->error_text();
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(l->get_handle(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  EXPECT_EQ(ntohl(a.sin_addr.s_addr), INADDR_LOOPBACK) << "\"localhost\" binds loopback only";
  int reuse = 0;
  len = sizeof reuse;
  getsockopt(l->get_handle(), SOL_SOCKET, SO_REUSEADDR, &reuse, &len);
  EXPECT_NE(reuse, 0);

  std::unique_ptr<socket_t> server;
  std::thread t([&] { server = l->accept(); });
  auto client = socket_t::connect("127.0.0.1:" + std::to_string(port), sck_global, 1, 0);
  t.join();
  ASSERT_TRUE(client->is_ok());
  ASSERT_NE(server, nullptr);
  linger lg{};
  len = sizeof lg;
  ASSERT_EQ(getsockopt(server->get_handle(), SOL_SOCKET, SO_LINGER, &lg, &len), 0);
  EXPECT_EQ(lg.l_onoff, 1);
  EXPECT_EQ(lg.l_linger, 10);
  // The option is checked on both ends because they are set up on different paths, one by accept
  // and one by connect.
  for (socket_t* s : {server.get(), client.get()}) {
    int nodelay = 0;
    len = sizeof nodelay;
    getsockopt(s->get_handle(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
    EXPECT_NE(nodelay, 0);
  }
  int peer_port = 0;
  EXPECT_EQ(client->get_peer_name(&peer_port), "127.0.0.1");
  EXPECT_EQ(peer_port, port);
}

TEST(tcp_socket, second_listener_on_a_busy_port_reports_the_system_error) {
  std::string address = "127.0.0.1:" + std::to_string(testutil::free_port());
  auto first = socket_t::create_global(address);
  ASSERT_TRUE(first->is_ok());
  // The first listener is still open here. On Linux, SO_REUSEADDR does not let a second socket
  // bind to a port that another one is listening on.
  auto second = socket_t::create_global(address);
  EXPECT_FALSE(second->is_ok());
  EXPECT_EQ(second->get_error_code(), EADDRINUSE);
  EXPECT_EQ(second->error_text(), strerror(EADDRINUSE));
}

// --- automatic choice ------------------------------------------------------------------

TEST(socket_connect, same_host_addresses) {
  const std::string host = socket_t::get_host_name();
  // A name without a colon counts as this host, and "localhostx" shows that the whole host part is
  // compared, not just its beginning.
  struct {
    std::string address;
    bool same_host;
  } cases[] = {
      {"localhost:1234", true}, {"LOCALHOST:1", true},    {host + ":6100", true},
      {"channel-name", true},   {"10.1.2.3:6100", false}, {"db.example.invalid:80", false},
      {"localhostx:1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(socket_t::is_same_host_address(c.address), c.same_host) << c.address;
  }
}

TEST(socket_connect, process_name_defaults_to_host_pid_and_thread) {
  std::string name = socket_t::get_process_name();
  char pid[16];
  // The process id is printed in hexadecimal: 4660 gives ":1234:". The rfind from position 0 tests
  // for a prefix, so whatever follows the second colon is left unchecked.
  snprintf(pid, sizeof pid, ":%x:", unsigned(getpid()));
  EXPECT_EQ(name.rfind(socket_t::get_host_name() + pid, 0), 0u) << name;
  socket_t::set_process_name_function([] { return std::string("custom"); });
  EXPECT_EQ(socket_t::get_process_name(), "custom");
  // The function is shared by the whole process, so it is cleared to keep "custom" out of later
  // tests.
  socket_t::set_process_name_function(nullptr);
}

}  // namespace
}  // namespace tarvo
