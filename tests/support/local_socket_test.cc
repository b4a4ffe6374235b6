// The same-host channel's own rules (object names and modes, listeners that are busy or left
// behind, garbage in the shared block), the in-process socket's connect rules, the automatic
// choice of connect, and socket_file. Threads stand in for the peers.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <linux/futex.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "net_test_util.h"
#include "support/file.h"
#include "support/inproc_socket.h"
#include "support/local_socket.h"
#include "support/socket.h"
#include "support/socket_file.h"

namespace tarvo {
namespace {

using clock_type = std::chrono::steady_clock;

// A listener on a fresh channel name and one connected pair over it.
struct local_pair {
  std::string name = net_test::unique_name("lp");
  std::unique_ptr<socket_t> listener = socket_t::create_local(name);
  std::unique_ptr<socket_t> client, server;

  explicit local_pair(bool connect = true) {
    EXPECT_TRUE(listener->is_ok()) << listener->error_text();
    if (!connect) return;
    std::thread t([&] { server = listener->accept(); });
    client = socket_t::connect(name, sck_local, 5, 1);
    t.join();
    EXPECT_TRUE(client->is_ok()) << client->error_text();
    EXPECT_NE(server, nullptr) << listener->error_text();
  }
  local_channel_block* client_block() {
    return static_cast<local_socket*>(client.get())->shared_block();
  }
};

std::string shm_path(const std::string& object_name) { return "/dev/shm" + object_name; }

TEST(local_socket, object_names_derive_from_the_address) {
  EXPECT_EQ(local_socket::listen_object_name("localhost:6100"), "/tarvo.localhost:6100.shr");
  EXPECT_EQ(local_socket::listen_object_name("a/b/c"), "/tarvo.a_b_c.shr");
  EXPECT_EQ(local_socket::connection_object_name("db/x:1", 0x1a2b, 0x10), "/tarvo.db_x:1.1a2b.10");
}

TEST(local_socket, objects_are_owner_only_and_connection_objects_do_not_linger) {
  local_pair p;
  struct stat st;
  const std::string listen_obj = local_socket::listen_object_name(p.name);
  ASSERT_EQ(stat(shm_path(listen_obj).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The connection's block is unlinked once both ends have it open.
  const std::string prefix = "tarvo." + p.name + ".";
  DIR* d = opendir("/dev/shm");
  ASSERT_NE(d, nullptr);
  while (dirent* e = readdir(d)) {
    std::string entry = e->d_name;
    if (entry.rfind(prefix, 0) == 0) {
      EXPECT_EQ("/" + entry, listen_obj);
    }
  }
  closedir(d);
  p.listener->close();
  EXPECT_NE(stat(shm_path(listen_obj).c_str(), &st), 0) << "the listener removes its object";
  // The pair keeps working without any name.
  ASSERT_TRUE(p.client->write("ping", 4));
  char buf[4];
  ASSERT_TRUE(p.server->read(buf, 4));
  EXPECT_EQ(std::memcmp(buf, "ping", 4), 0);
}

TEST(local_socket, a_live_listener_keeps_its_name_and_a_dead_ones_object_is_taken_over) {
  local_pair p(false);
  auto second = socket_t::create_local(p.name);
  EXPECT_FALSE(second->is_ok());
  EXPECT_EQ(second->get_error_code(), EADDRINUSE);

  // An object left behind by a listener that died: garbage and nobody holds it.
  std::string name = net_test::unique_name("stale");
  std::string obj = local_socket::listen_object_name(name);
  int fd = shm_open(obj.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  auto junk = net_test::pattern(local_socket::object_size, 3);
  ASSERT_EQ(::write(fd, junk.data(), junk.size()), ssize_t(junk.size()));
  ::close(fd);
  auto l = socket_t::create_local(name);
  ASSERT_TRUE(l->is_ok()) << l->error_text();
  std::unique_ptr<socket_t> server;
  std::thread t([&] { server = l->accept(); });
  auto c = socket_t::connect(name, sck_local, 5, 1);
  t.join();
  EXPECT_TRUE(c->is_ok()) << c->error_text();
}

TEST(local_socket, clients_refuse_garbage_and_foreign_listen_objects) {
  struct {
    const char* what;
    mode_t mode;
    bool garbage;
    const char* text;
  } cases[] = {
      // Garbage nobody serves: the client waits out its time and gives up cleanly.
      {"garbage", 0600, true, "connection timeout expired"},
      // Readable by others: not made by a listener of this system, never trusted.
      {"world-accessible", 0666, false, strerror(EACCES)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = net_test::unique_name("bad");
    std::string obj = local_socket::listen_object_name(name);
    int fd = shm_open(obj.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fchmod(fd, c.mode), 0);
    std::vector<unsigned char> bytes(local_socket::object_size, 0);
    if (c.garbage) bytes = net_test::pattern(bytes.size(), 11);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    ::close(fd);
    auto s = socket_t::connect(name, sck_local, 1, 1);
    EXPECT_FALSE(s->is_ok());
    EXPECT_EQ(s->error_text(), c.text);
    shm_unlink(obj.c_str());
  }
}

TEST(local_socket, garbage_positions_in_the_shared_block_break_the_connection_cleanly) {
  struct {
    const char* what;
    bool in_receive_half;  // the client's receive half (B) or its send half (A)
    bool write_pos;
    uint32_t value;
  } cases[] = {
      {"receive write_pos past the end", true, true, local_channel_half::data_size},
      {"receive write_pos all ones", true, true, 0xFFFFFFFF},
      {"receive read_pos all ones", true, false, 0xFFFFFFFF},
      {"send read_pos past the end", false, false, 0x7FFFFFFF},
      {"send write_pos all ones", false, true, 0xFFFFFFFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    local_pair p;
    local_channel_half& h = p.client_block()->half[c.in_receive_half ? 1 : 0];
    (c.write_pos ? h.write_pos : h.read_pos).store(c.value);
    char buf[64] = {};
    if (c.in_receive_half) {
      EXPECT_FALSE(p.client->read(buf, sizeof buf));
      EXPECT_EQ(p.client->read(buf, 1, sizeof buf, 1), -1);
    } else {
      EXPECT_FALSE(p.client->write(buf, sizeof buf));
    }
    EXPECT_EQ(p.client->error_text(), "connection is broken");
  }
}

// Opens the listening block of `name` the way a client does, for playing a broken client.
struct raw_listen_block {
  int fd = -1;
  local_channel_block* b = nullptr;
  explicit raw_listen_block(const std::string& name) {
    fd = shm_open(local_socket::listen_object_name(name).c_str(), O_RDWR, 0);
    EXPECT_GE(fd, 0);
    void* p = mmap(nullptr, local_socket::object_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    EXPECT_NE(p, MAP_FAILED);
    b = static_cast<local_channel_block*>(p);
  }
  ~raw_listen_block() {
    munmap(b, local_socket::object_size);
    if (fd >= 0) ::close(fd);
  }
  std::atomic<uint32_t>& event(int i) { return b->control.events[i]; }
};

TEST(local_socket, a_client_that_vanishes_in_the_handshake_does_not_block_the_next) {
  local_pair p(false);
  std::unique_ptr<socket_t> server;
  std::atomic<bool> accepted_once{false};
  std::thread acceptor([&] {
    while (!(server = p.listener->accept())) {
      accepted_once = true;  // the broken client made one accept fail; the loop goes on
    }
  });
  {
    // 1. Takes the connection token and disappears without a word.
    raw_listen_block raw(p.name);
    for (int i = 0; i < 200 && raw.event(1).exchange(0) == 0; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  {
    // 2. Takes the token again (offered anew after a second), announces itself and dies
    //    before it answers: its lock on the client byte goes with its descriptor.
    raw_listen_block raw(p.name);
    for (int i = 0; i < 400 && raw.event(1).exchange(0) == 0; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_start = local_socket::client_alive_byte;
    fl.l_len = 1;
    ASSERT_EQ(fcntl(raw.fd, F_OFD_SETLK, &fl), 0);
    std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(raw.b->half[0].data + 4)).store(77);
    raw.event(0).store(1);
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&raw.event(0)), FUTEX_WAKE, 1, nullptr,
            nullptr, 0);
    for (int i = 0; i < 400 && raw.event(2).load() == 0; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // 3. A real client still gets in.
  auto c = socket_t::connect(p.name, sck_local, 5, 1);
  acceptor.join();
  ASSERT_TRUE(c->is_ok()) << c->error_text();
  ASSERT_NE(server, nullptr);
  EXPECT_TRUE(accepted_once);
  ASSERT_TRUE(server->write("ok", 2));
  char buf[2];
  ASSERT_TRUE(c->read(buf, 2));
}

TEST(local_socket, connect_without_listener_times_out) {
  auto start = clock_type::now();
  auto s = socket_t::connect(net_test::unique_name("none"), sck_local, 2, 1);
  EXPECT_EQ(s->error_text(), "connection timeout expired");
  EXPECT_GE(clock_type::now() - start, std::chrono::milliseconds(1900));
}

TEST(local_socket, peer_name_and_handle) {
  local_pair p;
  int port = -1;
  EXPECT_EQ(p.client->get_peer_name(&port), "127.0.0.1");
  EXPECT_EQ(port, 0);
  EXPECT_EQ(p.client->get_handle(), -1);
  EXPECT_TRUE(p.client->close());
  EXPECT_EQ(p.client->error_text(), "socket not opened");
}

// --- automatic choice ------------------------------------------------------------------

TEST(socket_connect, localhost_address_uses_the_local_channel_unless_global_is_asked) {
  int port = testutil::free_port();
  std::string address = "localhost:" + std::to_string(port);
  auto l = socket_t::create_local(address);
  ASSERT_TRUE(l->is_ok()) << l->error_text();
  std::unique_ptr<socket_t> server;
  std::thread t([&] { server = l->accept(); });
  auto c = socket_t::connect(address, sck_auto, 5, 1);
  t.join();
  ASSERT_TRUE(c->is_ok()) << c->error_text();
  EXPECT_EQ(c->get_handle(), -1) << "a same-host channel, not TCP";
  // Nobody listens on the TCP port.
  auto g = socket_t::connect(address, sck_global, 1, 0);
  EXPECT_EQ(g->error_text(), "exceed limit of attempts of connection to server");
}

TEST(socket_connect, automatic_choice_takes_tcp_when_the_channel_is_not_this_users) {
  int port = testutil::free_port();
  std::string address = "localhost:" + std::to_string(port);
  // What a client of another user meets: a channel object it may not use.
  std::string obj = local_socket::listen_object_name(address);
  int fd = shm_open(obj.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fchmod(fd, 0644), 0);
  ASSERT_EQ(ftruncate(fd, local_socket::object_size), 0);
  ::close(fd);
  auto l = socket_t::create_global(address);
  ASSERT_TRUE(l->is_ok()) << l->error_text();
  std::unique_ptr<socket_t> server;
  std::thread t([&] { server = l->accept(); });
  auto c = socket_t::connect(address, sck_auto, 1, 0);
  t.join();
  EXPECT_EQ(socket_t::connect(address, sck_local, 1, 0)->get_error_code(), EACCES);
  shm_unlink(obj.c_str());
  ASSERT_TRUE(c->is_ok()) << c->error_text();
  EXPECT_GE(c->get_handle(), 0) << "TCP";
}

// --- in-process sockets ----------------------------------------------------------------

TEST(inproc_socket, connect_waits_for_a_listener_that_comes_later) {
  std::string address = "!" + net_test::unique_name("late") + ":3100";
  std::unique_ptr<socket_t> listener, server;
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    listener = socket_t::create_local(address);
    server = listener->accept();
  });
  auto c = socket_t::connect(address, sck_auto, 2, 1);
  t.join();
  ASSERT_TRUE(c->is_ok()) << c->error_text();
  ASSERT_NE(server, nullptr);
  int port = 0;
  EXPECT_EQ(c->get_peer_name(&port), address.substr(0, address.rfind(':')));
  EXPECT_GE(port, inproc_socket::first_dynamic_port);
}

TEST(inproc_socket, connect_rules_and_errors) {
  std::string address = "!" + net_test::unique_name("e") + ":3200";
  auto start = clock_type::now();
  auto none = socket_t::connect(address, sck_auto, 1, 1);
  EXPECT_EQ(none->error_text(), "exceed limit of attempts of connection to server");
  EXPECT_GE(clock_type::now() - start, std::chrono::milliseconds(900));

  auto l = socket_t::create_local(address);
  ASSERT_TRUE(l->is_ok());
  EXPECT_EQ(socket_t::create_local(address)->get_error_code(), EADDRINUSE);
  EXPECT_EQ(socket_t::create_local("!noport")->error_text(), "bad address");
  EXPECT_EQ(socket_t::connect("!x:12y")->error_text(), "bad address");

  // A connection that was queued but never accepted breaks when the listener goes.
  auto c = socket_t::connect(address, sck_auto, 1, 0);
  ASSERT_TRUE(c->is_ok());
  l->close();
  char b;
  EXPECT_FALSE(c->read(&b, 1));
  EXPECT_EQ(c->error_text(), "connection is broken");
}

// --- socket_file -----------------------------------------------------------------------

TEST(socket_file, sequential_transfers_over_the_socket_and_nothing_else) {
  local_pair p;
  socket_file out(std::move(p.client));
  socket_file in(std::move(p.server));
  auto data = net_test::pattern(100000, 5);
  std::vector<unsigned char> got(data.size());
  std::thread w([&] { EXPECT_EQ(out.write(data.data(), data.size()), 0); });
  EXPECT_EQ(in.read(got.data(), got.size()), 0);
  w.join();
  EXPECT_EQ(got, data);
  EXPECT_STREQ(in.get_name(), "127.0.0.1");
  EXPECT_EQ(in.flush(), 0);
  EXPECT_EQ(in.open(file::fa_read, 0), 0);

  uint64_t v = 0;
  char buf[8];
  EXPECT_EQ(in.read(0, buf, 1), -1);
  EXPECT_EQ(in.write(0, buf, 1), -1);
  EXPECT_EQ(in.set_position(0), -1);
  EXPECT_EQ(in.get_position(v), -1);
  EXPECT_EQ(in.get_size(v), -1);
  EXPECT_EQ(in.set_size(0), -1);
  EXPECT_EQ(in.set_name("x"), -1);

  // A clone is the same stream.
  auto twin = out.clone();
  ASSERT_EQ(twin->write("abc", 3), 0);
  ASSERT_EQ(in.read(buf, 3), 0);
  EXPECT_EQ(std::memcmp(buf, "abc", 3), 0);

  // The peer closes during a read: end of file, with the socket's text for any code.
  ASSERT_EQ(out.write("z", 1), 0);
  EXPECT_EQ(out.close(), 0);
  EXPECT_EQ(in.read(buf, 4), file::end_of_file);
  EXPECT_EQ(in.error_text(12345), "connection is broken");
  EXPECT_EQ(out.write("z", 1), -1);
}

}  // namespace
}  // namespace tarvo
