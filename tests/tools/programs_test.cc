// The command line every program shares: --help on standard output with exit code 0,
// --version as "<program> <version>", and a wrong argument answered with the usage on
// standard error and a plain exit code (never a signal such as SIGABRT).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/version.h"
#include "testutil/tarvod_process.h"
#include "testutil/temp_dir.h"

namespace tarvo::testing {
namespace {

struct run_result {
  int exit_code = -1;  // -1 when a signal ended it
  int signal = 0;
  std::string out, err;
};

run_result run(const testutil::temp_dir& dir, const std::string& path,
               const std::vector<std::string>& args) {
  const std::string out = dir.file(".out"), err = dir.file(".err");
  const pid_t pid = fork();
  if (pid == 0) {
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    if (chdir(dir.path().c_str()) != 0) _exit(126);
    const int in = open("/dev/null", O_RDONLY);
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(o, 1);
    dup2(e, 2);
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  run_result r;
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  r.out = read_file(out);
  r.err = read_file(err);
  return r;
}

struct program {
  const char* name;
  const char* path;
  std::vector<std::string> wrong;  // a command line the program must refuse
  int usage_exit_code;             // rollcheck keeps its documented 1
  const char* usage_start;         // how its usage text begins
  bool short_help = true;          // -h is --help too
};

TEST(Programs, HelpVersionAndWrongArguments) {
  const program programs[] = {
      {"tarvod", TARVOD_PATH, {"--bogus", "db"}, 2, "TARVO storage server.\n"},
      {"classweave", CLASSWEAVE_PATH, {"-bogus"}, 2, "CLASSWEAVE:"},
      {"rollcheck", ROLLCHECK_PATH, {"only-one"}, 1, "TARVO post extract"},
      {"webdrop", WEBDROP_PATH, {"host:1"}, 2, "Usage: webdrop"},
      {"tarvo_bank", BANK_PATH, {"bogus", "db.cfg"}, 2, "usage: tarvo_bank"},
      {"tarvo_graph", GRAPH_PATH, {"bogus", "db.cfg"}, 2, "usage: tarvo_graph"},
      {"demo_client", DEMO_CLIENT_PATH, {"--bogus"}, 2, "Usage: demo_client"},
      {"objlens", OBJLENS_PATH, {"--bogus"}, 2, "Usage: objlens", false},
  };
  testutil::temp_dir dir("programs");
  for (const program& p : programs) {
    SCOPED_TRACE(p.name);
    const run_result help = run(dir, p.path, {"--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_EQ(help.out.find(p.usage_start), 0u) << help.out;
    EXPECT_EQ(help.err, "");
    if (p.short_help) {
      EXPECT_EQ(run(dir, p.path, {"-h"}).out, help.out);
    }

    const run_result version = run(dir, p.path, {"--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out, std::string(p.name) + " " + version_string + "\n");

    const run_result wrong = run(dir, p.path, p.wrong);
    EXPECT_EQ(wrong.signal, 0);
    EXPECT_EQ(wrong.exit_code, p.usage_exit_code) << wrong.out << wrong.err;
    EXPECT_NE(wrong.err.find(p.usage_start), std::string::npos) << wrong.err;
    EXPECT_EQ(wrong.out, "");
  }
}

}  // namespace
}  // namespace tarvo::testing
