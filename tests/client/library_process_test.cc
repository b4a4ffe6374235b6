// The client library's errors as an application meets them, against real tarvod processes:
// a killed server gives ConnectionLostException (the program goes on, nothing on standard
// output, the message on standard error) and a new connection works once the server is back;
// a refused login, a refused commit, a missing server, a null reference and a wrong class
// each surface as their exception, and so does a lock another client holds; std::string
// fields keep their text across connections.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "library_classes.h"
#include "tarvod_fixture.h"

namespace tarvo::library_test {
namespace {

using testing::running_server;

// Collects the library's messages while it lives.
class message_log {
 public:
  message_log() {
    set_message_sink([this](const std::string& m) {
      std::lock_guard<std::mutex> guard(mtx_);
      text_ += m + "\n";
    });
  }
  ~message_log() { set_message_sink(nullptr); }
  std::string text() {
    std::lock_guard<std::mutex> guard(mtx_);
    return text_;
  }
  // Waits up to ms milliseconds for `part` to appear.
  bool wait_for(const std::string& part, int ms = 5000) {
    for (int waited = 0; waited < ms; waited += 20) {
      if (text().find(part) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  std::mutex mtx_;
  std::string text_;
};

// Points one of the process's descriptors (1 or 2) at a file while it lives.
class redirected_fd {
 public:
  redirected_fd(int fd, const std::string& path) : fd_(fd), path_(path) {
    std::fflush(nullptr);
    saved_ = dup(fd);
    int f = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(f, fd);
    close(f);
  }
  ~redirected_fd() { restore(); }
  // Puts the descriptor back and returns what was written meanwhile.
  std::string restore() {
    if (saved_ >= 0) {
      std::fflush(nullptr);
      dup2(saved_, fd_);
      close(saved_);
      saved_ = -1;
    }
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  int fd_;
  std::string path_;
  int saved_ = -1;
};

// Runs the helper program: its exit code and standard error.
int run_client(const std::string& servers, std::string* err) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    execl(LIBRARY_CLIENT_PATH, LIBRARY_CLIENT_PATH, "add", servers.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  char buf[1024];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) err->append(buf, std::size_t(n));
  close(fds[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(library_process_test, killed_server_gives_connection_lost_and_reconnect_works) {
  running_server server;
  ASSERT_TRUE(server.up()) << server.output();
  const std::string folder = server.folder().path();
  std::string out_text, err_text;
  {
    redirected_fd out(1, folder + "/client.stdout");
    redirected_fd err(2, folder + "/client.stderr");
    database db;
    typed::open_servers(db, server.address());
    auto n = typed::root<note>(db);
    n.write()->add(5);

    server.process().kill_now();
    // The receiver notices; the message goes to standard error by default.
    for (int waited = 0; waited < 5000 && n.handle()->storage->connected(); waited += 20)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(n->get_count(), 5) << "the cached copy can still be read";
    {
      typed::transaction t;
      n.write()->add(1);
      EXPECT_THROW((void)t.commit(), ConnectionLostException);
    }
    // The aborted commit dropped the copy: now the load fails, and says why.
    EXPECT_THROW(n.write()->add(1), ConnectionLostException);
    n = nullptr;
    db.close();

    // The server comes back on the same files and port: a new connection sees what was
    // committed before the kill, and nothing after it.
    testing::remove_channel_objects(
        std::uint16_t(std::stoi(server.address().substr(server.address().find(':') + 1))));
    testing::tarvod_process again(folder, {"db"});
    ASSERT_NE(again.wait_for("server is up...\n", running_server::timeout_ms), std::string::npos)
        << again.output();
    typed::open_servers(db, server.address());
    auto back = typed::root<note>(db);
    EXPECT_EQ(back->get_count(), 5);
    back.write()->add(1);
    EXPECT_EQ(back->get_count(), 6);
    back = nullptr;
    db.close();
    again.send("shutdown\n");
    EXPECT_EQ(again.wait_exit(running_server::timeout_ms), 0) << again.output();
    out_text = out.restore();
    err_text = err.restore();
  }
  EXPECT_EQ(out_text, "") << "the library wrote to standard output";
  EXPECT_NE(err_text.find("Server 0 is disconnected\n"), std::string::npos) << err_text;
}

TEST(library_process_test, refused_login_and_missing_server_fail_open_with_their_exception) {
  running_server server("", "127.0.0.1", {{"passwd", "alice secret\n"}}, {"-p", "passwd"});
  if (server.output().find("user authentication is not available") != std::string::npos)
    GTEST_SKIP() << server.output();
  ASSERT_TRUE(server.up()) << server.output();
  message_log log;
  {
    database db;
    try {
      typed::open_servers(db, server.address(), "alice", "wrong");
      ADD_FAILURE() << "a wrong password was accepted";
    } catch (const LoginRefusedException& e) {
      EXPECT_EQ(e.sid(), 0u);
      EXPECT_NE(std::string(e.what()).find("Authorization procedure fails at server 0"),
                std::string::npos)
          << e.what();
    }
    EXPECT_FALSE(db.opened);
    typed::open_servers(db, server.address(), "alice", "secret");
    EXPECT_TRUE(db.opened);
    db.close();
  }
  EXPECT_NE(log.text().find("Authorization procedure fails at server 0\n"), std::string::npos);

  // No server at the address: refused connections are retried a bounded number of times.
  database db;
  const auto start = std::chrono::steady_clock::now();
  const std::string nobody = "127.0.0.1:" + std::to_string(testing::free_port());
  EXPECT_THROW(typed::open_servers(db, nobody), ConnectFailedException);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::steady_clock::now() - start).count();
  EXPECT_LE(seconds, 6) << "the documented bound is about four seconds";
  EXPECT_NE(log.text().find("Failed to connect server '" + nobody + "'"), std::string::npos)
      << log.text();
  // A configuration file that is not there names itself.
  EXPECT_THROW(typed::open(db, server.folder().file("none.cfg")), ConnectFailedException);
  EXPECT_TRUE(server.shut_down()) << server.output();
}

TEST(library_process_test, refused_commit_null_reference_and_wrong_class) {
  running_server server;
  ASSERT_TRUE(server.up()) << server.output();
  message_log log;
  set_abort_handler(nullptr);
  database db;
  typed::open(db, server.config_file());
  auto n = typed::root<note>(db);
  std::string err;

  // Another client commits to the note while this transaction holds a change of it.
  {
    typed::transaction t;
    n.write()->add(10);
    ASSERT_EQ(run_client(server.address(), &err), 0) << err;
    EXPECT_FALSE(t.commit());
  }
  EXPECT_EQ(n->get_count(), 1) << "the refused change is gone, the other client's is read";
  // Leaving a scope without commit() commits; a refusal then throws.
  EXPECT_THROW(
      {
        typed::transaction t;
        n.write()->add(10);
        ASSERT_EQ(run_client(server.address(), &err), 0) << err;
      },
      CommitRefusedException);
  EXPECT_EQ(n->get_count(), 2);
  {
    typed::transaction t;
    n.write()->add(10);
    EXPECT_TRUE(t.commit());
  }
  EXPECT_EQ(n->get_count(), 12);

  typed::ref<note> none;
  EXPECT_THROW((void)none->get_count(), NullReferenceException);
  auto wrong = typed::ref<other_root>::from_handle(n.handle());
  EXPECT_THROW((void)wrong->get(), WrongClassException);
  EXPECT_EQ(n->get_count(), 12) << "the failed calls changed nothing";

  n = nullptr;
  wrong = nullptr;
  db.close();
  set_abort_handler(&default_abort_handler);
  EXPECT_TRUE(server.shut_down()) << server.output();
}

// Starts the helper's `hold` mode; true once it holds the lock.
bool start_holder(const std::string& servers, pid_t* pid, int* in_fd) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return false;
  *pid = fork();
  if (*pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[1]);
    close(out[0]);
    execl(LIBRARY_CLIENT_PATH, LIBRARY_CLIENT_PATH, "hold", servers.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  *in_fd = in[1];
  char buf[16] = {};
  ssize_t n = read(out[0], buf, sizeof buf - 1);
  close(out[0]);
  return n > 0 && std::string(buf) == "held\n";
}

TEST(library_process_test, a_lock_held_by_another_client_is_a_conflict) {
  running_server server;
  ASSERT_TRUE(server.up()) << server.output();
  message_log log;
  database db;
  typed::open_servers(db, server.address());
  auto r = typed::root<locked_root>(db);
  EXPECT_EQ(r->get(), 0);
  pid_t holder = -1;
  int holder_in = -1;
  ASSERT_TRUE(start_holder(server.address(), &holder, &holder_in));
  EXPECT_THROW(r.write()->add(1), ConflictException);
  close(holder_in);  // the holder aborts and ends
  int status = 0;
  ASSERT_EQ(waitpid(holder, &status, 0), holder);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  r.write()->add(1);
  EXPECT_EQ(r->get(), 1) << "neither the refused change nor the holder's aborted one counts";
  r = nullptr;
  db.close();
  EXPECT_TRUE(server.shut_down()) << server.output();
}

TEST(library_process_test, string_fields_keep_their_text) {
  running_server server;
  ASSERT_TRUE(server.up()) << server.output();
  struct text_case {
    std::string stored;
    std::string read;
  };
  const text_case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9d\x84\x9e", "h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9d\x84\x9e"},
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},  // not UTF-8: U+FFFD
      {std::string(70000, 'a'), std::string(65534, 'a')},  // what a record can hold
  };
  for (const text_case& c : cases) {
    {
      database db;
      typed::open_servers(db, server.address());
      typed::root<note>(db).write()->set_text(c.stored);
      db.close();
    }
    database db;
    typed::open_servers(db, server.address());
    EXPECT_EQ(typed::root<note>(db)->get_text(), c.read) << c.stored.substr(0, 40);
    db.close();
  }
  EXPECT_TRUE(server.shut_down()) << server.output();
}

}  // namespace
}  // namespace tarvo::library_test
