// The real tarvod program: usage, bad identifiers, derived file names, parameter files, the
// console log file, the map-size warning and the assembly of the storage, each run in a fresh
// temporary folder.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testutil/tarvod_process.h"
#include "testutil/free_port.h"
#include "testutil/temp_dir.h"

namespace tarvo {
namespace {

using testutil::free_port;

struct outcome {
  bool aborted = false;  // ended by SIGABRT
  int exit_code = -1;    // when it exited normally
  std::string output;    // standard output and standard error together
};

// Runs tarvod in `dir` with `args` and `input` as its whole console input (the end of input
// shuts the server down).
outcome run_tarvod(const std::string& dir, const std::vector<std::string>& args,
                   const std::string& input) {
  testing::tarvod_process process(dir, args);
  if (!input.empty()) process.send(input);
  process.close_input();
  const int code = process.wait_exit(120000);
  if (code == -1) process.kill_now();
  outcome o;
  o.aborted = code == 128 + SIGABRT;
  if (code >= 0 && code < 128) o.exit_code = code;
  o.output = process.output();
  return o;
}

// A TCP port on 127.0.0.1 that was free a moment ago.
class Tarvod : public ::testing::Test {
 protected:
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir.file(name)) << text;
  }
  outcome run(const std::vector<std::string>& args, const std::string& input = "") {
    return run_tarvod(dir.path(), args, input);
  }
  testutil::temp_dir dir{"tarvod"};
};

TEST_F(Tarvod, WrongArgumentCountPrintsUsageAndExitsWithTwo) {
  for (const auto& args : {std::vector<std::string>{}, {"db", "0", "log", "extra"}, {"-c", "x"}}) {
    outcome o = run(args);
    EXPECT_FALSE(o.aborted);
    EXPECT_EQ(o.exit_code, 2);
    EXPECT_EQ(o.output.rfind("TARVO storage server.\n", 0), 0u) << o.output;
    EXPECT_NE(o.output.find("Usage: tarvod [-b] [-c config-file] [-p passwd-file] [-k cipher-key] "
                            "<storage name> [<storage-id> [<trace-file-name>]]\n"),
              std::string::npos);
  }
}

TEST_F(Tarvod, BadStorageIdentifierIsAUsageError) {
  outcome o = run({"db", "x"});
  EXPECT_EQ(o.exit_code, 2);
  EXPECT_EQ(o.output.rfind("Bad storage identifier: 'x'\nTARVO storage server.\n", 0), 0u)
      << o.output;
  EXPECT_FALSE(std::filesystem::exists(dir.file("db.lock")));  // refused before the storage
}

TEST_F(Tarvod, FileNamesFollowStorageNameAndIdentifier) {
  struct row {
    std::vector<std::string> args;
    std::string stem;
  };
  for (const row& r : {row{{"db"}, "db"}, row{{"db", "2"}, "db2"}, row{{"db", "0", "-"}, "db"}}) {
    outcome o = run(r.args, "show settings\n");
    EXPECT_EQ(o.exit_code, 1) << o.output;  // the storage never opened
    EXPECT_NE(o.output.find("poolmgr.data_file_name = \"" + r.stem + ".odb\"\n"),
              std::string::npos)
        << o.output;
    EXPECT_NE(o.output.find("transmgr.log_file_name = \"" + r.stem + ".log\"\n"),
              std::string::npos);
    EXPECT_NE(o.output.find("transmgr.history_file_name = \"" + r.stem + ".his\"\n"),
              std::string::npos);
    EXPECT_NE(o.output.find("memmgr.index_file_name = \"" + r.stem + ".idx\"\n"),
              std::string::npos);
    EXPECT_NE(o.output.find("memmgr.map_file_name = \"" + r.stem + ".map\"\n"),
              std::string::npos);
    // Every identifier reads the same database configuration file.
    EXPECT_EQ(o.output.rfind("Failed to open database configuration file 'db.cfg'\n"
                             "Failed to start server\nserver is DOWN\n",
                             0),
              0u)
        << o.output;
  }
  std::error_code ec;
  EXPECT_FALSE(std::filesystem::exists(dir.file("-"), ec));  // "-" opens no log file
}

TEST_F(Tarvod, ReadsGeneralThenStorageParameterFile) {
  write("tarvod.cfg",
        "# general\n"
        "memmgr.init_index_file_size = 100\n"
        "Memmgr.Init_Map_File_Size = 0x20\n"
        "memmgr.max_objects\n");
  write("other.cfg", "memmgr.init_index_file_size = 300\n");
  write("db.srv", "memmgr.init_index_file_size = 200\n\npoolmgr.data_file_name = \"x.odb\"\n");
  outcome o = run({"db"}, "show settings\n");
  EXPECT_EQ(o.exit_code, 1);  // no db.cfg: the storage never opened
  EXPECT_EQ(
      o.output.rfind("Incorrect string in tarvod.cfg configuration file: memmgr.max_objects\n", 0),
      0u)
      << o.output;
  EXPECT_NE(o.output.find("memmgr.init_index_file_size = 200\n"), std::string::npos) << o.output;
  EXPECT_NE(o.output.find("memmgr.init_map_file_size = 32\n"), std::string::npos);
  EXPECT_NE(o.output.find("poolmgr.data_file_name = \"x.odb\"\n"), std::string::npos);

  // -c replaces tarvod.cfg; the storage file still wins over it.
  write("db.srv", "");
  o = run({"-c", "other.cfg", "db"}, "show settings\n");
  EXPECT_EQ(o.output.find("Incorrect string"), std::string::npos) << o.output;
  EXPECT_NE(o.output.find("memmgr.init_index_file_size = 300\n"), std::string::npos) << o.output;
}

TEST_F(Tarvod, AssemblesOpensAndClosesTheStorage) {
  write("db.cfg", "1\n0:\"127.0.0.1:" + std::to_string(free_port()) + "\"\n");
  write("db.srv", "memmgr.init_map_file_size = 64\nmemmgr.init_index_file_size = 64\n");
  outcome o = run({"db"}, "show servers\n");
  EXPECT_EQ(o.exit_code, 0) << o.output;
  // The own entry is used without its double quotes.
  EXPECT_NE(o.output.find("TARVO server started...\nserver is up...\n>Local server 0: '127.0.0.1:"),
            std::string::npos)
      << o.output;
  EXPECT_NE(o.output.find("TARVO server is terminated\n"), std::string::npos);
  for (const char* f : {"db.odb", "db.log", "db.idx", "db.map"}) {
    EXPECT_TRUE(std::filesystem::exists(dir.file(f))) << f;
  }
  EXPECT_EQ(std::filesystem::file_size(dir.file("db.map")), 64u * 1024);
}

TEST_F(Tarvod, MultiSegmentDataFileIsChosenByItsName) {
  // The name selects the multi-segment file, whose descriptor is missing here: the open
  // fails on it instead of creating a plain data file of that name.
  write("db.cfg", "1\n0:127.0.0.1:" + std::to_string(free_port()) + "\n");
  write("db.srv", "poolmgr.data_file_name = \"store.MFD\"\n");
  outcome o = run({"-b", "db"});
  EXPECT_EQ(o.exit_code, 1) << o.output;
  EXPECT_FALSE(std::filesystem::exists(dir.file("store.MFD")));
  write("db.srv", "poolmgr.data_file_name = \".mfd\"\n");
  o = run({"-b", "db"}, "shutdown\n");
  EXPECT_EQ(o.exit_code, 0) << o.output;
  EXPECT_TRUE(std::filesystem::exists(dir.file(".mfd")));
}

// With a telnet port nothing reaches standard output after start-up; a port that cannot be
// opened, or a storage that cannot, ends the process with exit code 1.
TEST_F(Tarvod, ATelnetPortThatCannotServeEndsWithCodeOne) {
  const int busy = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(busy, 1), 0);
  ASSERT_EQ(getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len), 0);
  write("db.cfg", "1\n0:127.0.0.1:" + std::to_string(free_port()) + "\n");
  write("db.srv", "server.admin_telnet_port = \"127.0.0.1:" + std::to_string(ntohs(a.sin_port)) +
                      "\"\nserver.admin_password = \"pw\"\n");
  outcome o = run({"db", "0", "trace.log"}, "shutdown\n");
  close(busy);
  EXPECT_EQ(o.exit_code, 1) << o.output;
  EXPECT_EQ(o.output, "Could not obtain database administration telnet port.Terminating.\n\n");
  std::ifstream log(dir.file("trace.log"));
  std::stringstream copy;
  copy << log.rdbuf();
  EXPECT_NE(copy.str().find("TARVO server started...\n"), std::string::npos) << copy.str();

  std::filesystem::remove(dir.file("db.cfg"));
  o = run({"db"}, "shutdown\n");
  EXPECT_EQ(o.exit_code, 1) << o.output;
  EXPECT_EQ(o.output, "");
}

TEST_F(Tarvod, AMissingPasswdFileIsReportedAndTheServerStillStarts) {
  write("db.cfg", "1\n0:127.0.0.1:" + std::to_string(free_port()) + "\n");
  outcome o = run({"-p", "users.pwd", "db"}, "del_user bob\n");
  EXPECT_EQ(o.exit_code, 0) << o.output;
  EXPECT_NE(o.output.find("Failed to open login file users.pwd\n"), std::string::npos) << o.output;
  EXPECT_NE(o.output.find(">No such user\n"), std::string::npos) << o.output;
}

TEST_F(Tarvod, GcThresholdsBeyond32BitsAreCappedAtStartUp) {
  write("db.srv", "memmgr.gc_init_allocated = 5000000\n");
  outcome o = run({"db"}, "show settings\n");
  EXPECT_NE(o.output.find("Value 5000000 Kb of parameter memmgr.gc_init_allocated is too large; "
                          "using 4194303 Kb instead.\n"),
            std::string::npos)
      << o.output;
  EXPECT_NE(o.output.find("memmgr.gc_init_allocated = 4194303\n"), std::string::npos);
}

TEST_F(Tarvod, ConsoleLogFile) {
  outcome o = run({"db", "0", "trace.log"});
  EXPECT_EQ(o.exit_code, 1);  // no db.cfg: the storage never opened
  std::ifstream log(dir.file("trace.log"));
  std::stringstream copy;
  copy << log.rdbuf();
  // A line marking the start, then a copy of the console output.
  const std::string text = copy.str();
  const size_t marker_end = text.find('\n') + 1;
  EXPECT_NE(text.substr(0, marker_end).find(": tarvod 0.1 starting on storage 'db' (pid "),
            std::string::npos)
      << text;
  EXPECT_EQ(text.substr(marker_end), o.output);

  o = run({"db", "0", "no/such/folder/trace.log"});
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.output.rfind("Failed to open log file 'no/such/folder/trace.log'\n", 0), 0u)
      << o.output;
}

TEST_F(Tarvod, MapSizeWarning) {
  write("db.srv", "memmgr.max_data_file_size = 1000\nmemmgr.init_map_file_size = 8192\n");
  outcome o = run({"db"});
  EXPECT_EQ(o.exit_code, 1);  // no db.cfg
  EXPECT_NE(o.output.find("Initial map size of 8192 Kb allows an initial data file of 2097152 "
                          "Kb, which exceeds the maximal limit of 1000 Kb; using 2097152 Kb as "
                          "the maximum instead.\n"),
            std::string::npos)
      << o.output;
}

}  // namespace
}  // namespace tarvo
