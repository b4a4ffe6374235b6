// Scripted administrator sessions on the standard input of a real tarvod: help texts,
// show, trace, log, set, monitor, open/close, unknown commands, commands that need an open
// storage, and the end of console input with and without batch mode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil/tarvod_folder.h"
#include "testutil/tarvod_process.h"
#include "testutil/temp_dir.h"

namespace tarvo::testing {
namespace {

// Each test starts a tarvod process in a temporary folder, types console lines into it and
// searches what it prints. Most use session, which sends a complete script, closes the input and
// waits for the process to end, so the output is final when it is examined. Tests that depend on
// timing or on a server that stays up drive the process themselves and wait for known text. Typed
// lines are not echoed, so the expected strings rely on the ">" prompt: ">>" shows that a command
// in between answered nothing.
constexpr int timeout_ms = 20000;

// The search moves on by one character after a match, so overlapping occurrences count separately.
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// The folder base class supplies dir with the configuration files for a storage called db. Tests
// that need a failing open delete db.cfg before they start the process.
class Console : public ::testing::Test, protected tarvod_folder {
 protected:
  Console() : tarvod_folder("console") {}

  // Runs tarvod on db with `script` as the whole console input and returns its output once
  // it has ended (end of input shuts it down).
  std::string session(const std::string& script, const std::vector<std::string>& args = {"db"}) {
    tarvod_process p(dir.path(), args);
    p.send(script);
    // The input is closed before waiting, since a script without shutdown or exit ends the server
    // only through the end of input.
    p.close_input();
    exit_code = p.wait_exit(timeout_ms);
    return p.output();
  }

  // The value -2 means that no session has run yet, which keeps it apart from the -1 that
  // wait_exit gives for a process still running.
  int exit_code = -2;
};

TEST_F(Console, TwoEndsOfInputShutTheServerDown) {
  const std::string out = session("");
  EXPECT_EQ(exit_code, 0) << out;
  // The second prompt follows the first end of input, which does not stop the server by itself;
  // the next one does.
  EXPECT_NE(out.find("TARVO server started...\nserver is up...\n>>"), std::string::npos) << out;
  EXPECT_NE(out.find("TARVO server is terminated\n"), std::string::npos) << out;
}

TEST_F(Console, BatchModeKeepsServingAfterEndOfInput) {
  tarvod_process p(dir.path(), {"-b", "db"});
  // Waiting for the prompt makes sure the storage is open before the input ends, so the test does
  // not measure a start-up that is still under way.
  ASSERT_NE(p.wait_for("server is up...\n>", timeout_ms), std::string::npos) << p.output();
  p.close_input();
  // This wait is meant to run out, so it is kept far shorter than timeout_ms. A result of -1 means
  // the process did not exit within it.
  EXPECT_EQ(p.wait_exit(1500), -1) << p.output();  // still running
  EXPECT_EQ(p.output().find("terminated"), std::string::npos);
}

TEST_F(Console, BatchModeEndsWithCodeOneWhenTheOpenFails) {
  std::remove(dir.file("db.cfg").c_str());
  const std::string out = session("", {"-b", "db"});
  EXPECT_EQ(exit_code, 1) << out;
  EXPECT_NE(out.find("Failed to open database configuration file 'db.cfg'\n"),
            std::string::npos);
  // The message with its line end is 23 characters long. Comparing the tail shows that nothing
  // follows it: in batch mode a failed open leads to no dialog.
  EXPECT_EQ(out.substr(out.size() - 23), "Failed to start server\n") << out;
}

TEST_F(Console, WithoutBatchAFailedOpenLeavesTheDialogWithTheServerDown) {
  std::remove(dir.file("db.cfg").c_str());
  const std::string out = session("show\nshutdown\n");
  // The storage never opened: the run failed, whatever the operator typed.
  EXPECT_EQ(exit_code, 1);
  // The "Server is not opened" line answers show, which proves that the dialog still takes
  // commands. The prompt after it is the one at which shutdown was read.
  EXPECT_NE(out.find("Failed to start server\nserver is DOWN\n>Server is not opened\n>"),
            std::string::npos)
      << out;
}

TEST_F(Console, HelpTexts) {
  const std::string out = session("help\nhelp trace\nhelp set\nhelp show\nhelp monitor\n");
  EXPECT_NE(out.find(">Commands:\n  help [COMMAND]                        print information "
                     "about command(s)\n  open                                  open database\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("  compactify                            defragment object index and\n"
                     "                                        database files\n\n"
                     "Integrity check and extract from backups commands:\n"),
            std::string::npos);
  EXPECT_NE(out.find("                                        .odb file.\n  \n>"),
            std::string::npos);
  EXPECT_NE(out.find(">Syntax: trace [TRACE_MESSAGE_CLASS]\nDescription: Select classes of "
                     "output messages:\n error - messages about some non-fatal errors\n"),
            std::string::npos);
  EXPECT_NE(out.find(" none - ignore all messages\n>"), std::string::npos);
  // Only parameters that can change at run time are offered.
  EXPECT_NE(out.find(">Syntax: set PARAMETER = INTEGER_VALUE\nDescription: Set one of the "
                     "following parameters:\n memmgr.gc_init_timeout - timeout for GC initiation\n"),
            std::string::npos);
  EXPECT_NE(out.find(" objmgr.lock_timeout - timeout for waiting lock granting\n"),
            std::string::npos);
  // This parameter is fixed once the server runs, and set refuses it, so the help must not offer
  // it.
  EXPECT_EQ(out.find(" poolmgr.page_pool_size - "), std::string::npos);
  EXPECT_NE(out.find(">Syntax: show [settings servers clients memory transaction classes "
                     "version]\nDescription: Show information about storage server current "
                     "state.\n  By default all categories are shown.\n"),
            std::string::npos);
  EXPECT_NE(out.find(">Syntax: monitor PERIOD [servers clients memory transaction classes "
                     "version]\nDescription: Perform periodical monitoring of storage server "
                     "state.\n"),
            std::string::npos);
}

TEST_F(Console, UnknownCommandTwiceGivesTheHelp) {
  // The first unknown word gets a message, and a second one directly after it gets the command
  // list instead. So foo is named and FOO is not; trace resets the count, bar is named again and X
  // brings the list once more.
  const std::string out = session("foo\nFOO\ntrace\nbar\nX 0:10000\n");
  EXPECT_NE(out.find(">Unknown command: foo\n>Commands:\n"), std::string::npos) << out;
  EXPECT_EQ(count(out, "Unknown command: FOO"), 0u);
  // A known command in between starts the count afresh; X is not the short form of extract.
  EXPECT_NE(out.find(">Unknown command: bar\n>Commands:\n"), std::string::npos) << out;
}

TEST_F(Console, Trace) {
  // Every change is followed by a bare trace that prints the resulting selection, because a
  // successful change is silent.
  const std::string out = session(
      "trace\ntrace error gc\ntrace\ntrace ERROR bogus gc\ntrace\ntrace none\ntrace\n"
      "trace all\ntrace\ntrace error notify login gc important\ntrace\n");
  // An unknown class ends the line at that point: "ERROR bogus gc" keeps error, which is matched
  // in any case, and never reaches gc. The listing has a fixed order, so "login gc important" is
  // shown as "login important gc".
  EXPECT_NE(out.find(">Trace following messages: error notify login important\n"
                     ">>Trace following messages: error gc\n"
                     ">Unknown trace option: 'bogus'\n>Trace following messages: error\n"
                     ">>All trace messages are ignored\n"
                     ">>Trace following messages: error notify login warning important object "
                     "locking request gc\n>>"
                     // Every word of the line counts, also those after the third.
                     "Trace following messages: error notify login important gc\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("TARVO server is terminated\n"), std::string::npos);
}

TEST_F(Console, ShowListsTheServerStateAndTheSettings) {
  const std::string out = session("show\nshow settings memory\n");
  // Only the address is matched, and the text stops before the port number.
  EXPECT_NE(out.find("Local server 0: '127.0.0.1:"), std::string::npos) << out;
  EXPECT_NE(out.find("Number of classes in storage: "), std::string::npos);
  // This position marks where the second command's output begins. Later searches start from it
  // because the plain show before it has already printed the server and memory categories.
  const size_t settings = out.find("memmgr.init_map_file_size = 64\n");
  ASSERT_NE(settings, std::string::npos) << out;
  EXPECT_NE(out.find("memmgr.index_file_name = \"db.idx\"\n", settings), std::string::npos);
  EXPECT_NE(out.find("server.ping_interval = 0\n", settings), std::string::npos);
  // Searched over the whole output, so neither form of show may reveal these two parameters, not
  // even by name.
  EXPECT_EQ(out.find("cipher_key"), std::string::npos);
  EXPECT_EQ(out.find("admin_password"), std::string::npos);
  // "show settings memory" lists the memory category after the settings, and nothing else.
  const size_t memory = out.find("Memory map size: ", settings);
  EXPECT_NE(memory, std::string::npos);
  // The plain show did print this line, which is why the search has to start at the settings.
  EXPECT_EQ(out.find("Local server 0", settings), std::string::npos);
}

TEST_F(Console, SetChangesARunningParameter) {
  // The script mixes accepted and refused lines. A hexadecimal value is read as such, names are
  // matched in any case, and a stray word between the name and the equals sign is ignored. 4194303
  // is accepted where 4194304 is refused.
  const std::string out = session(
      "set memmgr.gc_init_timeout = 0x10\n"
      "SET OBJMGR.LOCK_TIMEOUT junk = 5\n"
      "set poolmgr.page_pool_size = 100\n"
      "set transmgr.log_file_name = \"x.log\"\n"
      "set memmgr.gc_init_allocated = 4194304\n"
      "set memmgr.gc_init_allocated = 4194303\n"
      "set no.such = 1\n"
      "set memmgr.gc_init_used\n"
      "show settings\n");
  // Three prompts stand before the first message because the first two commands succeed silently.
  // In the same way ">>" after the refused 4194304 is the trace of 4194303 being accepted.
  EXPECT_NE(out.find(">>>This parameter should be set in configuration file\n"
                     ">This parameter should be set in configuration file\n"
                     ">Invalid value of parameter: 4194304\n"
                     ">>Invalid set instruction:  no.such = 1\n"
                     ">Invalid set instruction:  memmgr.gc_init_used\n"),
            std::string::npos)
      << out;
  // 0x10 is listed in decimal as 16.
  EXPECT_NE(out.find("memmgr.gc_init_timeout = 16\n"), std::string::npos);
  EXPECT_NE(out.find("memmgr.gc_init_allocated = 4194303\n"), std::string::npos);
  EXPECT_NE(out.find("objmgr.lock_timeout = 5\n"), std::string::npos);
  // Refused commands must leave the old values in place, here 64 pages and the log file name
  // db.log.
  EXPECT_NE(out.find("poolmgr.page_pool_size = 64\n"), std::string::npos);
  EXPECT_NE(out.find("transmgr.log_file_name = \"db.log\"\n"), std::string::npos);
}

TEST_F(Console, MonitorStartsAndStops) {
  tarvod_process p(dir.path(), {"db"});
  p.send("monitor 1 memory\n");
  size_t first = p.wait_for("Monitoring: memory\n", timeout_ms);
  ASSERT_NE(first, std::string::npos) << p.output();
  // Starting at first + 1 keeps the same report from matching again, so this proves that a second
  // period passed.
  ASSERT_NE(p.wait_for("Monitoring: memory\n", timeout_ms, first + 1), std::string::npos);
  EXPECT_NE(p.output().find("Memory map size: ", first), std::string::npos);
  // A new period and categories count at once; period 0 returns only once it has stopped.
  p.send("monitor 1 version\n");
  ASSERT_NE(p.wait_for("Monitoring: version\n", timeout_ms), std::string::npos);
  // The trace command serves as a marker: its answer can appear only after monitor 0 has returned,
  // so any report printed later would mean that monitoring had not stopped.
  p.send("monitor 0\ntrace\n");
  const size_t stopped = p.wait_for("Trace following messages", timeout_ms);
  ASSERT_NE(stopped, std::string::npos);
  // With a period of one second, 2200 ms leaves room for two more reports if monitoring were still
  // active.
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  EXPECT_EQ(p.output().find("Monitoring:", stopped), std::string::npos) << p.output();
  p.send("monitor\nmonitor x\nmonitor 0\nshutdown\n");
  EXPECT_EQ(p.wait_exit(timeout_ms), 0);
  // The bare command and the one with x both give this message, while monitor 0 is valid even when
  // nothing is being monitored. That makes two.
  EXPECT_EQ(count(p.output(), "Monitoring period is not specified\n"), 2u);
}

TEST_F(Console, OpenAndClose) {
  // After the first close, six commands in a row need an open storage: the second close, show,
  // rename, backup, x and startgc. Each gets the same refusal, and then open works again without
  // restarting the process.
  const std::string out = session(
      "open\nclose\nclose\nshow\nrename a b\nbackup x\nx 0:10000\nstartgc\nopen\nshow version\n"
      "exit\n");
  EXPECT_NE(out.find("server is up...\n>Server is already opened\n>"), std::string::npos)
      << out;
  EXPECT_NE(out.find("Database shutdown completed...\n>Server is not opened\n"
                     ">Server is not opened\n>Server is not opened\n>Server is not opened\n"
                     ">Server is not opened\n>Server is not opened\n>"),
            std::string::npos)
      << out;
  // The same managers open again.
  EXPECT_NE(out.find("TARVO server started...\n>TARVO version"), std::string::npos) << out;
  // An explicit exit after reopening counts as a normal end.
  EXPECT_EQ(exit_code, 0);
  EXPECT_NE(out.find("TARVO server is terminated\n"), std::string::npos);
}

TEST_F(Console, ArgumentChecks) {
  struct row {
    const char* command;
    const char* answer;
  };
  // All rows run in one session in this order. Those with too few or too many words expect the
  // usage line or a missing-name message, and the others reach a later check, such as an unknown
  // class or a bad number. STARTGCnow shows that case is ignored and that letters attached to the
  // command do not stop it from being recognised.
  const row rows[] = {
      {"rename a", "Usage: raname old-class-name new-class-name\n"},
      {"rename a b c", "No such class/component\n"},
      {"rename no_such_class other", "No such class\n"},
      {"add_user a", "Usage: add_user login password\n"},
      {"add_user a b", "No password file is used\n"},
      {"del_user", "Usage: del_user login\n"},
      {"restore", "Name of backup file is not specified\n"},
      {"restore a b", "Name of backup file is not specified\n"},
      {"backup", "Name of backup file is not specified\n"},
      {"backup f x", "Backup timeout value is not valid integer constant: 'x'\n"},
      {"backup f 10 y", "Backup log size threshold value is not valid integer constant: 'y'\n"},
      {"stop backup", "No backup process is active\n"},
      {"STARTGCnow", "Garbage collection process manually started.\n"},
      // More words than a command takes are refused, not dropped.
      {"shutdown now", "Usage: shutdown\n"},
      {"open now", "Usage: open\n"},
      {"rename a b c d", "Usage: raname old-class-name new-class-name\n"},
      {"add_user a b c d e", "Usage: add_user login password\n"},
      {"backup f 1 2 3", "Usage: backup FILE [TIME [LOG_SIZE]]\n"},
      {"log f g", "Usage: log [LOG_FILE_NAME|\"-\"]\n"},
      {"zero 0:1 0:2", "Usage: zero STORAGEID:OBJECTID\n"},
      {"help trace set", "Usage: help [COMMAND]\n"},
  };
  // Builds one script from all rows, so the process is started only once and the answers come back
  // in row order.
  std::string script;
  for (const row& r : rows) script += std::string(r.command) + "\n";
  // Its checkpoint's line may come before its answer.
  script += "compactify\n";
  const std::string out = session(script);
  EXPECT_NE(out.find("Database compactified, please restart the server\n"), std::string::npos)
      << out;
  size_t at = 0;
  for (const row& r : rows) {
    // The leading prompt ties the match to the start of an answer, and searching from at requires
    // the answers to come in the order of the commands.
    const size_t found = out.find(std::string(">") + r.answer, at);
    EXPECT_NE(found, std::string::npos) << r.command << "\n" << out.substr(at);
    // Stepping past the match keeps equal answers apart: restore, "restore a b" and backup each
    // need their own copy of the same message. After a miss the position stays put, so one failure
    // does not spoil the rows that follow.
    if (found != std::string::npos) at = found + 1;
  }
  // No backup file is created by a command that did not start a backup.
  EXPECT_TRUE(read_file(dir.file("f")).empty());
  EXPECT_EQ(out.find("Backup started"), std::string::npos);
}

TEST_F(Console, LogCommand) {
  // Each bare log reports the current state after a change. The two help commands are probes: help
  // show runs while the copy is active, help monitor after "log -" has ended it.
  const std::string out = session(
      "log\nlog copy.log\nlog\nhelp show\nlog -\nhelp monitor\nlog\nlog no/such/dir/x.log\n"
      "log\n");
  EXPECT_NE(out.find(">No log file is used\n>>Write output to log file 'copy.log'\n"),
            std::string::npos)
      << out;
  // A log file that cannot be opened is reported and leaves the console without a log, as the last
  // bare log confirms.
  EXPECT_NE(out.find(">No log file is used\n>Failed to open log file 'no/such/dir/x.log'\n"
                     ">No log file is used\n"),
            std::string::npos)
      << out;
  const std::string copy = read_file(dir.file("copy.log"));
  // A result of 0 from rfind with position 0 means that the text starts with this string. The copy
  // therefore begins at the first prompt after the file was opened and holds nothing printed
  // earlier.
  EXPECT_EQ(copy.rfind(">Write output to log file 'copy.log'\n", 0), 0u) << copy;
  EXPECT_NE(copy.find("Syntax: show"), std::string::npos);
  // The text of help monitor went to the console only, so output stopped reaching the file once
  // "log -" was given.
  EXPECT_EQ(copy.find("Syntax: monitor"), std::string::npos);
}

}  // namespace
}  // namespace tarvo::testing
