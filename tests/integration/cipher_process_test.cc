// A real tarvod in cipher mode 1: committed objects never appear in the data file, the log or
// a backup, they read back after a clean restart, after a crash (replayed from the
// enciphered log) and after a restore, and a restart with another key is refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "protocol/transaction_body.h"
#include "server/raw_client.h"
#include "tarvod_fixture.h"
#include "testutil/file_text.h"

namespace tarvo::testing {
namespace {

using testutil::read_file;

// The names of the files under `dir` that hold `text`.
std::vector<std::string> files_holding(const std::string& dir, const std::string& text) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.is_regular_file() && read_file(e.path().string()).find(text) != std::string::npos) {
      found.push_back(e.path().filename().string());
    }
  }
  return found;
}

std::vector<uint8_t> marked(const std::string& mark) {
  std::string s;
  while (s.size() < 200) s += mark;
  return std::vector<uint8_t>(s.begin(), s.end());
}

// Commits one object of `data` and returns its opid (0 on failure).
uint32_t store(raw_client& c, uint16_t cpid, const std::vector<uint8_t>& data) {
  const uint32_t opid = c.alloc(cpid, uint32_t(data.size()));
  std::vector<uint8_t> body;
  add_record(body, trf_modified, opid, cpid, data);
  return c.commit(body).arg1 == 1 ? opid : 0;
}

std::vector<uint8_t> fetch(raw_client& c, uint32_t opid) {
  raw_message keep;
  auto records = c.load(opid, 0, keep);
  if (records.empty()) return {};
  return std::vector<uint8_t>(records[0].data, records[0].data + records[0].header.size);
}

TEST(cipher_process_test, objects_are_enciphered_and_survive_restart_and_crash) {
  const std::vector<std::string> options = {"-p", "passwd", "-k", "pass phrase"};
  running_server server("poolmgr.cipher_mode = 1\n", "127.0.0.1", {{"passwd", "alice secret\n"}},
                        options);
  ASSERT_TRUE(server.up()) << server.output();
  const auto first = marked("FIRST-SECRET-OBJECT ");
  const auto second = marked("SECOND-SECRET-OBJECT ");
  uint16_t cpid = 0;
  uint32_t a = 0;
  {
    raw_client c(server.address());
    ASSERT_EQ(c.login("alice:secret"), cmd_ok);
    cpid = c.put_class(node_descriptor("Kept", 0).pack());
    a = store(c, cpid, first);
    ASSERT_NE(a, 0u);
  }
  ASSERT_TRUE(server.shut_down()) << server.output();
  const std::string dir = server.folder().path();
  EXPECT_EQ(read_file(dir + "/db.odb").find("FIRST-SECRET"), std::string::npos);
  EXPECT_EQ(read_file(dir + "/db.odb.key").size(), 72u);

  std::vector<std::string> args = options;
  args.push_back("db");
  uint32_t b = 0;
  {
    tarvod_process p(dir, args);
    ASSERT_NE(p.wait_for("server is up...\n", running_server::timeout_ms), std::string::npos)
        << p.output();
    raw_client c(server.address());
    ASSERT_EQ(c.login("alice:secret"), cmd_ok);
    EXPECT_EQ(fetch(c, a), first);
    b = store(c, cpid, second);
    ASSERT_NE(b, 0u);
    c.close();
    p.kill_now();  // the second object lives only in the log now
  }
  EXPECT_EQ(files_holding(dir, "SECOND-SECRET"), std::vector<std::string>{});
  remove_channel_objects(uint16_t(std::stoi(server.address().substr(10))));
  {
    tarvod_process p(dir, args);
    ASSERT_NE(p.wait_for("server is up...\n", running_server::timeout_ms), std::string::npos)
        << p.output();
    raw_client c(server.address());
    ASSERT_EQ(c.login("alice:secret"), cmd_ok);
    EXPECT_EQ(fetch(c, a), first);
    EXPECT_EQ(fetch(c, b), second);
    c.close();
    p.send("shutdown\n");
    EXPECT_EQ(p.wait_exit(running_server::timeout_ms), 0) << p.output();
  }
  EXPECT_EQ(read_file(dir + "/db.odb").find("SECOND-SECRET"), std::string::npos);

  args[3] = "another key";
  tarvod_process p(dir, args);
  // The storage stays closed; the console waits for the operator.
  EXPECT_NE(p.wait_for("Failed to start server", running_server::timeout_ms), std::string::npos)
      << p.output();
  EXPECT_NE(p.output().find("Wrong cipher key"), std::string::npos) << p.output();
}

TEST(cipher_process_test, a_backup_keeps_its_log_section_enciphered_and_restores) {
  const std::vector<std::string> options = {"-p", "passwd", "-k", "pass phrase"};
  running_server server("poolmgr.cipher_mode = 1\n", "127.0.0.1", {{"passwd", "alice secret\n"}},
                        options);
  ASSERT_TRUE(server.up()) << server.output();
  auto command = [&](const std::string& line, const std::string& answer) {
    const size_t from = server.output().size();
    server.process().send(line + "\n");
    return server.process().wait_for(answer, running_server::timeout_ms, from) != std::string::npos;
  };
  const auto kept = marked("BACKED-UP-SECRET ");
  const auto later = marked("LATER-SECRET ");
  uint32_t a = 0;
  {
    raw_client c(server.address());
    ASSERT_EQ(c.login("alice:secret"), cmd_ok);
    const uint16_t cpid = c.put_class(node_descriptor("Kept", 0).pack());
    a = store(c, cpid, kept);
    ASSERT_NE(a, 0u);
    ASSERT_TRUE(command("backup one.bck", "Backup to file \"one.bck\" successfully finished\n"))
        << server.output();
    // Overwritten after the backup: the restore must bring the backed-up bytes back.
    std::vector<uint8_t> body;
    add_record(body, trf_modified, a, cpid, later);
    ASSERT_EQ(c.commit(body).arg1, 1);
  }
  const std::string dir = server.folder().path();
  // The backup's log section holds the record of the commit, enciphered like the log.
  EXPECT_EQ(files_holding(dir, "BACKED-UP-SECRET"), std::vector<std::string>{});
  EXPECT_EQ(files_holding(dir, "LATER-SECRET"), std::vector<std::string>{});

  const size_t from = server.output().size();
  ASSERT_TRUE(command("restore one.bck\nshow version", "TARVO version")) << server.output();
  const std::string restore_output = server.output().substr(from);
  EXPECT_NE(restore_output.find("Recover "), std::string::npos) << restore_output;
  EXPECT_EQ(restore_output.find("Failed to recover"), std::string::npos) << restore_output;
  EXPECT_EQ(restore_output.find("Checksum error"), std::string::npos) << restore_output;
  raw_client c(server.address());
  ASSERT_EQ(c.login("alice:secret"), cmd_ok);
  EXPECT_EQ(fetch(c, a), kept);
  c.close();
  EXPECT_TRUE(server.shut_down()) << server.output();
}

}  // namespace
}  // namespace tarvo::testing
