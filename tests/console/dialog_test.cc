// The administrator dialog in-process on a scripted console, over a storage server that is
// assembled but never opened: how end of input is counted, and the commands that need no
// open storage.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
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

// Input from a script (nullopt: end of input); output collected in a string.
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
    text += buffer;
  }
  bool input(char* buffer, size_t size, int64_t) override {
    reads++;
    if (next_ >= script_.size() || !script_[next_]) {
      next_++;
      return false;
    }
    std::snprintf(buffer, size, "%s", script_[next_++]->c_str());
    return true;
  }

  std::string text;
  size_t reads = 0;

 private:
  std::vector<std::optional<std::string>> script_;
  size_t next_ = 0;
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
    return c.text;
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

}  // namespace
}  // namespace tarvo::testing
