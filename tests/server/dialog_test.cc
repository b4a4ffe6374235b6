// The administrator dialog in-process on a scripted console, over a storage server that is
// assembled but never opened: how end of input is counted, and the commands that need no
// open storage.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/admin_dialog.h"
#include "server/server_parameters.h"
#include "server/storage_server.h"
#include "storage/dbs_class_manager.h"
#include "storage/gc_memory_manager.h"
#include "storage/page_pool_manager.h"
#include "support/console.h"
#include "support/mmap_file.h"
#include "support/os_file.h"
#include "testutil/temp_dir.h"
#include "txn/log_transaction_manager.h"
#include "txn/object_manager.h"

namespace tarvo::testing {
namespace {

// Input from a script (nullopt: end of input); output collected in a string. A script line
// "wait N TEXT\n" is no input: the console waits until TEXT has been written N times (or
// 20 s have passed) and goes on with the next line. Output may come from any thread.
class scripted_console : public console {
 public:
  explicit scripted_console(std::vector<std::optional<std::string>> script)
      : script_(std::move(script)) {
    set_active_console(this);
  }
  ~scripted_console() override { set_active_console(nullptr); }

  void output(int, const char* format, va_list args) override {
    char buffer[8192];
    std::vsnprintf(buffer, sizeof buffer, format, args);
    std::lock_guard<std::mutex> guard(text_lock_);
    text_ += buffer;
    written_.notify_all();
  }
  bool input(char* buffer, size_t size, int64_t) override {
    for (;;) {
      reads++;
      if (next_ >= script_.size() || !script_[next_]) {
        next_++;
        return false;
      }
      const std::string line = *script_[next_++];
      unsigned n = 0;
      int text_at = 0;
      if (std::sscanf(line.c_str(), "wait %u %n", &n, &text_at) == 1 && text_at > 0) {
        reads--;
        wait_for(line.substr(size_t(text_at), line.size() - size_t(text_at) - 1), n);
        continue;
      }
      std::snprintf(buffer, size, "%s", line.c_str());
      return true;
    }
  }

  std::string text() {
    std::lock_guard<std::mutex> guard(text_lock_);
    return text_;
  }
  size_t reads = 0;

 private:
  void wait_for(const std::string& what, unsigned n) {
    std::unique_lock<std::mutex> guard(text_lock_);
    written_.wait_for(guard, std::chrono::seconds(20), [&] {
      unsigned seen = 0;
      for (size_t at = text_.find(what); at != std::string::npos; at = text_.find(what, at + 1)) {
        seen++;
      }
      return seen >= n;
    });
  }

  std::vector<std::optional<std::string>> script_;
  size_t next_ = 0;
  std::mutex text_lock_;
  std::condition_variable written_;
  std::string text_;  // guarded by text_lock_
};

class Dialog : public ::testing::Test {
 protected:
  Dialog()
      : data(dir.file("db.odb").c_str()),
        log(dir.file("db.log").c_str()),
        index(dir.file("db.idx").c_str(), 65536),
        map(dir.file("db.map").c_str(), 65536),
        pool(&data, 16),
        memory(&index, &map),
        transactions(&log, log_transaction_manager::parameters{}),
        server(0, &objects, &pool, &classes, &memory, &transactions, 512, true, nullptr,
               nullptr) {}

  // Runs a whole dialog on the script; returns what it wrote.
  std::string run(std::vector<std::optional<std::string>> script, bool telnet = false) {
    scripted_console c(std::move(script));
    admin_dialog dialog(server, dir.file("db.cfg"), params);
    dialog.run(false, telnet);
    reads = c.reads;
    finished = dialog.finished();
    return c.text();
  }

  testutil::temp_dir dir{"dialog"};
  os_file data, log;
  mmap_file index, map;
  object_manager objects;
  page_pool_manager pool;
  dbs_class_manager classes;
  gc_memory_manager memory;
  log_transaction_manager transactions;
  storage_server server;
  server_parameters params;
  size_t reads = 0;
  bool finished = false;
};

TEST_F(Dialog, EndOfInputTwiceInARowShutsDown) {
  // A line between two ends of input starts the count again.
  const std::string out = run({std::nullopt, "trace\n", std::nullopt, std::nullopt, "help\n"});
  EXPECT_EQ(reads, 4u);
  EXPECT_TRUE(finished);
  EXPECT_EQ(out,
            "server is DOWN\n>>Trace following messages: error notify login important\n>>"
            "TARVO server is terminated\n");
}

TEST_F(Dialog, TelnetSessionEndsAtEndOfInputOrExitWithoutShuttingDown) {
  std::string out = run({"show\n", std::nullopt}, true);
  EXPECT_EQ(reads, 2u);
  EXPECT_EQ(out, "server is DOWN\n>Server is not opened\n>");
  out = run({"exit\n", "show\n"}, true);
  EXPECT_EQ(reads, 1u);
  EXPECT_EQ(out.find("terminated"), std::string::npos);
  // On the console exit is a shutdown.
  out = run({"EXIT\n", "show\n"});
  EXPECT_EQ(reads, 1u);
  EXPECT_NE(out.find("TARVO server is terminated\n"), std::string::npos);
}

TEST_F(Dialog, PrefixesAndShortForms) {
  // Prefix commands take any word that starts with their name; x and z are lower case only.
  const std::string out =
      run({"startgcnow\n", "CHECKIDXall\n", "x 0:10000\n", "X 0:10000\n", "z\n", "Z\n",
           "compactify\n", "close_extract_odb_now\n", "shutdown\n"});
  EXPECT_EQ(out,
            "server is DOWN\n>Server is not opened\n>Server is not opened\n>Server is not "
            "opened\n>Unknown command: X\n>Server is not opened\n>Unknown command: Z\n"
            ">Server is not opened\n>>TARVO server is terminated\n");
}

TEST_F(Dialog, LongLinesAndBlankLines) {
  const std::string long_word(300, 'q');
  const std::string out = run({"\n", "   \t\n", long_word + "\n", "shutdown\n"});
  // Blank lines are no commands; a command word is cut at the line's limit.
  EXPECT_EQ(out, "server is DOWN\n>>>Unknown command: " + std::string(255, 'q') +
                     "\n>TARVO server is terminated\n");
}

TEST_F(Dialog, EveryRunTimeParameterReachesTheServer) {
  // Each parameter that `help set` offers takes a value at run time; a setting the server
  // does not forward would be refused.
  std::vector<std::optional<std::string>> script;
  size_t n = 0;
  for (const parameter_descriptor& d : parameter_table()) {
    if (!d.settable()) continue;
    script.push_back(std::string("set ") + d.name + " = 3\n");
    n++;
  }
  script.push_back(std::string("shutdown\n"));
  EXPECT_EQ(n, 26u);
  const std::string out = run(script);
  EXPECT_EQ(out, "server is DOWN\n" + std::string(n + 1, '>') + "TARVO server is terminated\n");
  for (const parameter_descriptor& d : parameter_table()) {
    if (d.settable()) {
      EXPECT_EQ(params.*d.int_value, 3u) << d.name;
    }
  }
  set_connection_read_timeout(0);
}

TEST_F(Dialog, MonitorRunsOnItsOwnThreadUntilPeriodZero) {
  const std::string out = run({"monitor 1 memory\n", "wait 2 Monitoring: memory\n",
                               "monitor 1 classes\n", "wait 1 Monitoring: classes\n",
                               "monitor 0\n", "trace\n", "shutdown\n"});
  // The listing itself says that the storage is closed; period 0 returned after the thread
  // stopped, so nothing follows the trace answer.
  EXPECT_NE(out.find("Monitoring: memory\nServer not opened"), std::string::npos) << out;
  const size_t stopped = out.find("Trace following messages");
  ASSERT_NE(stopped, std::string::npos);
  EXPECT_EQ(out.find("Monitoring", stopped), std::string::npos) << out;
  EXPECT_EQ(out.find("Monitoring: memory", out.find("Monitoring: classes")), std::string::npos);
}

}  // namespace
}  // namespace tarvo::testing
