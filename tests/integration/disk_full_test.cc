// A real tarvod whose storage lives on a small tmpfs that fills up: commits are refused with
// a reason while the disk is full, every acknowledged commit stays intact, writes go on once
// space is freed, and a restart on the full disk ends with a message or comes up, never with
// a signal. Skipped where the test may not mount a file system.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "protocol/transaction_body.h"
#include "server/raw_client.h"
#include "tarvod_fixture.h"

namespace tarvo::testing {
namespace {

// A folder for tarvod (its console output among others) with the storage's files on a
// tmpfs of the given size mounted at "disk" inside it.
class small_disk {
 public:
  explicit small_disk(const char* size) {
    std::filesystem::create_directory(disk());
    mounted_ = ::mount("tmpfs", disk().c_str(), "tmpfs", 0,
                       (std::string("size=") + size + ",mode=0700").c_str()) == 0;
  }
  ~small_disk() {
    if (mounted_) ::umount2(disk().c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  std::string path() const { return dir_.path(); }
  std::string disk() const { return dir_.file("disk"); }
  std::string file(const std::string& name) const { return disk() + "/" + name; }
  void write_database(uint16_t port) const {
    write_small_database(path(), port);
    std::string srv = read_file(dir_.file("db.srv"));
    for (const char* row : {"poolmgr.data_file_name = \"disk/db.odb\"\n",
                            "memmgr.index_file_name = \"disk/db.idx\"\n",
                            "memmgr.map_file_name = \"disk/db.map\"\n",
                            "transmgr.log_file_name = \"disk/db.log\"\n",
                            "transmgr.history_file_name = \"disk/db.his\"\n"}) {
      srv += row;
    }
    write_file(path(), "db.srv", srv);
  }
  // Writes `name` until it holds `bytes` or the disk is full; returns what it holds.
  size_t fill(const std::string& name, size_t bytes) const {
    std::FILE* f = std::fopen(file(name).c_str(), "ab");
    std::vector<char> block(4096, 'b');
    size_t done = 0;
    while (f != nullptr && done < bytes && std::fwrite(block.data(), 1, block.size(), f) == block.size() &&
           std::fflush(f) == 0) {
      done += block.size();
    }
    if (f != nullptr) std::fclose(f);
    return done;
  }

 private:
  testutil::temp_dir dir_{"diskfull"};
  bool mounted_ = false;
};

std::unique_ptr<tarvod_process> start(const small_disk& disk, bool& up) {
  auto p = std::make_unique<tarvod_process>(disk.path(), std::vector<std::string>{"db"});
  up = false;
  for (int waited = 0; waited < 20000 && !up; waited += 50) {
    up = p->wait_for("server is up...\n", 50) != std::string::npos;
    if (!up && p->output().find("server is DOWN") != std::string::npos) break;
    if (!up && p->wait_exit(0) != -1) break;
  }
  return p;
}

TEST(disk_full_test, commits_are_refused_while_full_and_resume_after_space_is_freed) {
  small_disk disk("6m");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  const uint16_t port = free_port();
  disk.write_database(port);
  ASSERT_GT(disk.fill("ballast", 1 << 20), 0u);
  bool up = false;
  auto server = start(disk, up);
  ASSERT_TRUE(up) << server->output();
  const std::string address = "127.0.0.1:" + std::to_string(port);

  std::map<uint32_t, uint8_t> acknowledged;
  uint16_t cpid = 0;
  {
    raw_client c(address);
    ASSERT_EQ(c.login("filler:x"), cmd_ok);
    cpid = c.put_class(node_descriptor("Filler", 0).pack());
    ASSERT_GE(cpid, 2);
    dbs_request refused;
    for (int i = 0; i < 400; i++) {
      const uint32_t opid = c.alloc(cpid, 64 * 1024);
      ASSERT_NE(opid, 0u) << server->output();
      std::vector<uint8_t> body;
      add_record(body, trf_modified, opid, cpid, std::vector<uint8_t>(64 * 1024, uint8_t(i)));
      const dbs_request status = c.commit(body);
      ASSERT_EQ(status.cmd, cmd_transaction_status) << server->output();
      if (status.arg1 == 0) {
        refused = status;
        break;
      }
      acknowledged[opid] = uint8_t(i);
    }
    ASSERT_EQ(refused.cmd, cmd_transaction_status) << "the disk never filled";
    EXPECT_EQ(refused.arg2, commit_refused_no_space);
    EXPECT_TRUE(server->wait_for("refused: ", 1000) != std::string::npos) << server->output();
    EXPECT_FALSE(acknowledged.empty());

    // Every acknowledged commit reads back as it was written.
    for (const auto& [opid, fill] : acknowledged) {
      raw_message keep;
      auto records = c.load(opid, 0, keep);
      ASSERT_EQ(records.size(), 1u);
      ASSERT_EQ(records[0].header.size, 64u * 1024);
      EXPECT_EQ(records[0].data[0], fill);
      EXPECT_EQ(records[0].data[64 * 1024 - 1], fill);
    }
  }

  // Space freed: a fresh client commits again.
  std::remove(disk.file("ballast").c_str());
  {
    raw_client c(address);
    ASSERT_EQ(c.login("after:x"), cmd_ok);
    const uint32_t opid = c.alloc(cpid, 16);
    std::vector<uint8_t> body;
    add_record(body, trf_modified, opid, cpid, std::vector<uint8_t>(16, 0xEE));
    EXPECT_EQ(c.commit(body).arg1, 1) << server->output();
    acknowledged[opid] = 0xEE;
  }
  server->send("shutdown\n");
  EXPECT_EQ(server->wait_exit(20000), 0) << server->output();

  // A restart on a disk with no byte left: a message, or a server that is up and refuses
  // writes; never a signal.
  disk.fill("ballast", size_t(64) << 20);
  server = start(disk, up);
  if (!up) {
    server->send("shutdown\n");
    const int code = server->wait_exit(20000);
    EXPECT_TRUE(code > 0 && code < 128) << code << "\n" << server->output();
    EXPECT_NE(server->output().find("No space left on device"), std::string::npos)
        << server->output();
    return;
  }
  raw_client c(address);
  ASSERT_EQ(c.login("restart:x"), cmd_ok);
  for (const auto& [opid, fill] : acknowledged) {
    raw_message keep;
    auto records = c.load(opid, 0, keep);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].data[0], fill);
  }
  server->send("shutdown\n");
  const int code = server->wait_exit(20000);
  EXPECT_TRUE(code >= 0 && code < 128) << code << "\n" << server->output();
}

}  // namespace
}  // namespace tarvo::testing
