// Clients that attack a real tarvod: one that never reads while others send it messages and
// invalidations, a flood of connections, bodies that would take all memory, allocations far
// beyond what will ever be stored. After each attack a fresh client commits and loads within
// a second and the server is still running.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/futex.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "protocol/request_bodies.h"
#include "protocol/transaction_body.h"
#include "server/raw_client.h"
#include "server/transports.h"
#include "support/local_socket.h"
#include "support/sync.h"
#include "testutil/ready_child.h"
#include "tarvod_fixture.h"

namespace tarvo::testing {
namespace {

// Opids a session may hold reserved and not placed (client_agent::max_reserved_opids).
constexpr uint32_t client_agent_max_reserved = uint32_t(1) << 20;

// Bounds small enough to reach in a test.
const char* const small_bounds =
    "server.send_timeout = 2\n"
    "server.max_connections = 24\n"
    "server.max_body_memory = 65536\n"  // Kb
    "memmgr.max_unstored_size = 65536\n";

class hostile_client_test : public ::testing::TestWithParam<transport> {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.up()) << server_.output(); }

  std::unique_ptr<raw_client> client(const std::string& login) {
    auto c = std::make_unique<raw_client>(server_.address(), GetParam().kind);
    EXPECT_TRUE(c->connected());
    EXPECT_EQ(c->login(login), cmd_ok);
    return c;
  }

  // A new client logs in, stores an object and loads it back within a second.
  void expect_fresh_client_served() {
    const auto start = std::chrono::steady_clock::now();
    auto c = client("fresh:x");
    const uint16_t cpid = c->put_class(node_descriptor("Fresh", 0).pack());
    ASSERT_GE(cpid, 2);
    const uint32_t opid = c->alloc(cpid, 8);
    ASSERT_NE(opid, 0u);
    std::vector<uint8_t> body;
    add_record(body, trf_modified, opid, cpid, std::vector<uint8_t>(8, 0x42));
    EXPECT_EQ(c->commit(body).arg1, 1);
    raw_message keep;
    auto records = c->load(opid, 0, keep);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].data[0], 0x42);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(1));
    EXPECT_TRUE(server_.process().running());
  }

  // Sends `n` user message batches of `headers` headers each.
  static void send_user_messages(raw_client& c, int n, uint32_t headers) {
    std::vector<uint8_t> rest(size_t(headers - 1) * 16);
    for (size_t i = 0; i < rest.size(); i += 16) {
      dbs_request m;
      m.cmd = cmd_user_msg;
      m.arg4 = uint32_t(i);
      m.pack(rest.data() + i);
    }
    dbs_request h;
    h.cmd = cmd_user_msg;
    h.arg8 = headers - 1;
    for (int i = 0; i < n; i++) ASSERT_TRUE(c.send(h, rest.data(), rest.size()));
  }

  long rss_kb() {
    std::ifstream status("/proc/" + std::to_string(server_.process().pid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
  }

  running_server server_{small_bounds};
};

// A client that never reads does not hold up other sessions while messages for it pile up:
// it is disconnected once its messages have waited too long, or too many wait.
TEST_P(hostile_client_test, a_client_that_never_reads_and_large_user_messages) {
  auto silent = client("silent:x");
  auto sender = client("sender:x");
  send_user_messages(*sender, 6, 1u << 18);  // 6 x 4 MiB
  // Answered once the server has taken every batch: a session handles its requests in order.
  ASSERT_TRUE(sender->answers());
  expect_fresh_client_served();
  server_.process().send("show clients\n");
  EXPECT_TRUE(server_.saw("Attached clients:\n", 1000));
  EXPECT_TRUE(server_.saw("Client 'silent' does not read its messages", 5000) ||
              server_.saw("Connection with 'silent' is lost", 5000))
      << server_.output();
  expect_fresh_client_served();
}

// Invalidations for a client whose channel is full wait in its queue; the commit that caused
// them is answered at once.
TEST_P(hostile_client_test, a_full_channel_and_invalidations) {
  auto writer = client("writer:x");
  const uint16_t cpid = writer->put_class(node_descriptor("Shared", 0).pack());
  const uint32_t opid = writer->alloc(cpid, 8);
  std::vector<uint8_t> body;
  add_record(body, trf_modified, opid, cpid, std::vector<uint8_t>(8, 1));
  ASSERT_EQ(writer->commit(body).arg1, 1);
  auto silent = client("silent:x");
  raw_message keep;
  ASSERT_EQ(silent->load(opid, 0, keep).size(), 1u);
  // Small batches that fill the silent client's channel to the brim.
  send_user_messages(*writer, 3000, 8);
  ASSERT_TRUE(writer->answers());  // the server has taken every batch
  const auto start = std::chrono::steady_clock::now();
  std::vector<uint8_t> change;
  add_record(change, trf_modified, opid, cpid, std::vector<uint8_t>(8, 2));
  EXPECT_EQ(writer->commit(change).arg1, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  expect_fresh_client_served();
}

// Connections beyond the bound are refused with a message; the server takes new ones once
// the flood is gone.
TEST_P(hostile_client_test, a_flood_of_connections) {
  std::vector<std::unique_ptr<raw_client>> flood;
  for (int i = 0; i < 24; i++) {
    flood.push_back(std::make_unique<raw_client>(server_.address(), GetParam().kind));
  }
  raw_client late(server_.address(), GetParam().kind);
  EXPECT_NE(late.login("late:x"), cmd_ok);
  EXPECT_TRUE(server_.saw("Too many connections (24): connection refused\n")) << server_.output();
  flood.clear();
  sleep_ms(300);
  expect_fresh_client_served();
}

// Bodies announced at the largest size and sent in part take no more memory than the bound
// for all sessions.
TEST_P(hostile_client_test, partial_bodies_are_bounded_for_all_sessions_together) {
  const long before = rss_kb();
  std::vector<std::unique_ptr<raw_client>> hogs;
  std::vector<uint8_t> chunk(1 << 20, 0x77);
  for (int i = 0; i < 4; i++) {
    hogs.push_back(client("hog" + std::to_string(i) + ":x"));
    dbs_request h;
    h.cmd = cmd_transaction;
    h.arg1 = 1;
    h.arg4 = 1u << 30;
    ASSERT_TRUE(hogs.back()->send(h));
    for (int mb = 0; mb < 100; mb++) {
      if (!hogs.back()->send_raw(chunk.data(), chunk.size())) break;
    }
  }
  sleep_ms(300);
  EXPECT_TRUE(server_.saw("bodies being received hold")) << server_.output();
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Unbounded, the four bodies would hold 400 Mb; the bound is 64 Mb (allocator slack aside;
  // a sanitizer's quarantine keeps freed memory resident, so the figure says nothing there).
  EXPECT_LT(rss_kb() - before, 200 * 1024);
#else
  (void)before;
#endif
  hogs.clear();
  expect_fresh_client_served();
}

// Allocations that can never be stored are refused at once and cost no disk; what a session
// allocated and never stored is given back when it ends.
TEST_P(hostile_client_test, allocations_beyond_what_can_be_stored) {
  auto probe = client("probe:x");
  const uint16_t cpid = probe->put_class(node_descriptor("Big", 0).pack());
  {
    auto greedy = client("greedy:x");
    EXPECT_EQ(greedy->alloc(cpid, 0xFFFFFFF0u), 0u);  // refused: the session ends
  }
  EXPECT_TRUE(server_.saw("Client 'greedy' may not allocate an object of size 4294967280: "
                          "larger than the largest object\n"))
      << server_.output();
  // Bulk allocations place objects on opids reserved ahead; true when the server answered.
  auto bulk = [&](raw_client& c, std::vector<uint32_t> sizes, uint32_t wanted) {
    bulk_alloc_body in;
    in.cpids.assign(sizes.size(), cpid);
    in.sizes = std::move(sizes);
    dbs_request h;
    std::vector<uint8_t> body;
    encode_bulk_alloc(in, wanted, h, body);
    return c.send(h, body.data(), body.size()) && c.expect(cmd_opids).ok;
  };
  for (int round = 0; round < 3; round++) {
    auto greedy = client("greedy" + std::to_string(round) + ":x");
    // 40 Mb fits under the session's 64 Mb bound, a second one does not.
    EXPECT_NE(greedy->alloc(cpid, 40u << 20), 0u);
    EXPECT_EQ(greedy->alloc(cpid, 40u << 20), 0u);
    // The same with bulk allocations, which count toward the same bound.
    auto bulky = client("bulky" + std::to_string(round) + ":x");
    ASSERT_TRUE(bulk(*bulky, {}, 2));
    EXPECT_TRUE(bulk(*bulky, {40u << 20}, 0));
    EXPECT_FALSE(bulk(*bulky, {40u << 20}, 0));
  }
  {
    // Reserved opids are bounded too: each is an index entry.
    auto reserving = client("reserving:x");
    EXPECT_TRUE(bulk(*reserving, {}, client_agent_max_reserved));
    EXPECT_FALSE(bulk(*reserving, {}, 1));
  }
  // The sessions above end on the server's side after their clients went: their unstored
  // objects are given back then.
  const uint64_t bound = uint64_t(80) << 20;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  uint64_t used = 0;
  for (;;) {
    dbs_request size;
    size.cmd = cmd_get_size;
    probe->send(size);
    raw_message m = probe->expect(cmd_location);
    ASSERT_TRUE(m.ok);
    used = (uint64_t(m.header.arg4) << 32) | m.header.arg8;
    if (used < bound || std::chrono::steady_clock::now() >= deadline) break;
    sleep_ms(20);
  }
  EXPECT_LT(used, bound) << "space of unstored objects was not given back";
  expect_fresh_client_served();
}

// Space that one object gave back still holds its bytes when a new object is placed there:
// the new object reads as zeros until it is stored, to any client and after a crash alike.
TEST(unwritten_object_test, a_new_object_never_shows_what_its_space_held) {
  running_server server;
  ASSERT_TRUE(server.up()) << server.output();
  const std::string mark = "OLD-SECRET ";
  std::vector<uint8_t> secret;
  while (secret.size() < 200) secret.insert(secret.end(), mark.begin(), mark.end());
  secret.resize(200);
  constexpr int n = 20;
  {
    raw_client owner(server.address());
    ASSERT_EQ(owner.login("owner:x"), cmd_ok);
    const uint16_t cpid = owner.put_class(node_descriptor("Moved", 0).pack());
    for (int i = 0; i < n; i++) {
      // Stored, then grown: the object moves and its first place is free again.
      const uint32_t opid = owner.alloc(cpid, 200);
      std::vector<uint8_t> body;
      add_record(body, trf_modified, opid, cpid, secret);
      ASSERT_EQ(owner.commit(body).arg1, 1);
      body.clear();
      add_record(body, trf_modified, opid, cpid, std::vector<uint8_t>(4000, 'x'));
      ASSERT_EQ(owner.commit(body).arg1, 1);
    }
  }
  ASSERT_TRUE(server.shut_down()) << server.output();
  const std::string dir = server.folder().path();
  const uint16_t port = uint16_t(std::stoi(server.address().substr(10)));
  auto expect_zeros = [&](raw_client& c, uint32_t opid) {
    raw_message keep;
    auto records = c.load(opid, 0, keep);
    ASSERT_EQ(records.size(), 1u) << "object " << opid;
    ASSERT_EQ(records[0].header.size, 200u);
    EXPECT_EQ(std::vector<uint8_t>(records[0].data, records[0].data + 200),
              std::vector<uint8_t>(200, 0))
        << "object " << opid;
  };

  std::vector<uint32_t> fresh;
  {
    tarvod_process p(dir, {"db"});
    ASSERT_NE(p.wait_for("server is up...\n", running_server::timeout_ms), std::string::npos)
        << p.output();
    raw_client taker(server.address());
    ASSERT_EQ(taker.login("taker:x"), cmd_ok);
    const uint16_t cpid = taker.put_class(node_descriptor("Taken", 0).pack());
    for (int i = 0; i < n; i++) fresh.push_back(taker.alloc(cpid, 200));
    raw_client other(server.address());
    ASSERT_EQ(other.login("other:x"), cmd_ok);
    for (uint32_t opid : fresh) expect_zeros(other, opid);
    other.close();
    // The allocations were never stored and the session never ends: they survive the crash
    // in the index.
    p.kill_now();
  }
  remove_channel_objects(port);
  tarvod_process p(dir, {"db"});
  ASSERT_NE(p.wait_for("server is up...\n", running_server::timeout_ms), std::string::npos)
      << p.output();
  raw_client other(server.address());
  ASSERT_EQ(other.login("other:x"), cmd_ok);
  for (uint32_t opid : fresh) expect_zeros(other, opid);
  other.close();
  p.send("shutdown\n");
  EXPECT_EQ(p.wait_exit(running_server::timeout_ms), 0) << p.output();
}

// Another local user can neither take the same-host channel's connection names ahead nor pass
// a listener of its own off as a server's, not even to a client of the superuser.
TEST(same_host_channel_test, another_users_objects_hold_up_nobody) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs the superuser";
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user 'nobody'";
  running_server server;
  ASSERT_TRUE(server.up()) << server.output();
  const uint16_t decoy_port = free_port();
  const std::string decoy = "127.0.0.1:" + std::to_string(decoy_port);
  char pid_hex[16];
  std::snprintf(pid_hex, sizeof pid_hex, "%x", unsigned(server.process().pid()));
  local_channel_block* b = nullptr;  // the child's decoy listener
  testutil::ready_child child(
      [&] {
        if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) return false;
        // The names a counting server would give its next connections.
        for (unsigned serial = 0; serial < 256; serial++) {
          char name[128];
          std::snprintf(name, sizeof name, "/tarvo.%s.%s.%x", server.address().c_str(), pid_hex,
                        serial);
          int fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL, 0600);
          if (fd >= 0) close(fd);
        }
        // A listener that looks alive, offers its token and never answers.
        const std::string listener = local_socket::listen_object_name(decoy);
        int fd = shm_open(listener.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        if (fd < 0 || ftruncate(fd, local_socket::object_size) != 0) return false;
        void* m =
            mmap(nullptr, local_socket::object_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (m == MAP_FAILED) return false;
        b = static_cast<local_channel_block*>(m);
        b->control.version = local_channel_control::current_version;
        b->control.magic = local_channel_control::magic_value;
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = local_socket::server_alive_byte;
        fl.l_len = 1;
        return fcntl(fd, F_OFD_SETLK, &fl) == 0;
      },
      [&] {
        b->control.events[1].store(1);
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&b->control.events[1]), FUTEX_WAKE, 1,
                nullptr, nullptr, 0);
        usleep(10000);
      });
  ASSERT_TRUE(child.ready());

  const auto start = std::chrono::steady_clock::now();
  {
    raw_client c(server.address(), sck_local);
    ASSERT_TRUE(c.connected()) << c.socket().error_text();
    EXPECT_EQ(c.login("owner:x"), cmd_ok);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));

  local_socket s;
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(s.connect(decoy, 3, 1));
  EXPECT_EQ(s.get_error_code(), EACCES) << s.error_text();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));

  child.kill_now();
  shm_unlink(local_socket::listen_object_name(decoy).c_str());
  for (unsigned serial = 0; serial < 256; serial++) {
    char name[128];
    std::snprintf(name, sizeof name, "/tarvo.%s.%s.%x", server.address().c_str(), pid_hex,
                  serial);
    shm_unlink(name);
  }
}

INSTANTIATE_TEST_SUITE_P(transports, hostile_client_test, both_transports(), transport_name);

}  // namespace
}  // namespace tarvo::testing
