// The assembled tarvod seen from a client: the cipher key of the command line reaches the
// page pool, closing and reopening from the console keeps the same storage, and `set`
// reaches the running managers.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "protocol/class_descriptor_format.h"
#include "protocol/transaction_body.h"
#include "server/raw_client.h"
#include "testutil/class_builder.h"
#include "testutil/tarvod_folder.h"
#include "testutil/tarvod_process.h"
#include "testutil/temp_dir.h"

namespace tarvo::testing {
namespace {

constexpr int timeout_ms = 20000;

std::vector<uint8_t> bytes_class() { return testutil::node_descriptor("Blob", 0).pack(); }

// Text that cannot appear in a data file by chance.
const std::string marker = "tarvo-assembly-marker-0123456789-tarvo-assembly-marker";

class Assembly : public ::testing::Test, protected tarvod_folder {
 protected:
  Assembly() : tarvod_folder("assembly") {}

  std::unique_ptr<raw_client> client() {
    auto c = std::make_unique<raw_client>(address);
    EXPECT_EQ(c->login("test:"), cmd_ok);
    return c;
  }

  // Stores one object holding the marker; returns its opid.
  uint32_t store_marker(raw_client& c) {
    const uint16_t cpid = c.put_class(bytes_class());
    const uint32_t opid = c.alloc(cpid, uint32_t(marker.size()));
    std::vector<uint8_t> body;
    add_record(body, trf_modified, opid, cpid, std::vector<uint8_t>(marker.begin(), marker.end()));
    EXPECT_EQ(c.commit(body).arg1, 1);
    return opid;
  }

  std::string load(raw_client& c, uint32_t opid) {
    raw_message keep;
    for (const object_record_view& r : c.load(opid, 0, keep)) {
      if (r.header.opid == opid) return std::string(r.data, r.data + r.header.size);
    }
    return std::string();
  }

  void shutdown(tarvod_process& p) {
    p.send("shutdown\n");
    EXPECT_EQ(p.wait_exit(timeout_ms), 0) << p.output();
  }

};

TEST_F(Assembly, CipherKeyFromTheCommandLineReachesThePagePool) {
  struct row {
    std::vector<std::string> args;
    bool plain_in_file;
  };
  for (const row& r : {row{{"db"}, true}, row{{"-k", "secret key", "db"}, false}}) {
    for (const char* f : {"db.odb", "db.log", "db.idx", "db.map"}) {
      std::filesystem::remove(dir.file(f));
    }
    uint32_t opid;
    {
      auto p = start(r.args);
      auto c = client();
      opid = store_marker(*c);
      c->close();
      shutdown(*p);
    }
    const std::string data = read_file(dir.file("db.odb"));
    EXPECT_EQ(data.find(marker) != std::string::npos, r.plain_in_file) << r.args.size();
    // The same key reads it back.
    auto p = start(r.args);
    auto c = client();
    EXPECT_EQ(load(*c, opid), marker);
    c->close();
    shutdown(*p);
  }
}

TEST_F(Assembly, CloseAndOpenFromTheConsoleKeepTheStorage) {
  auto p = start({"db"});
  uint32_t opid;
  {
    auto c = client();
    opid = store_marker(*c);
    c->close();
  }
  p->send("close\nopen\n");
  const size_t closed = p->wait_for("Database shutdown completed...\n", timeout_ms);
  ASSERT_NE(closed, std::string::npos) << p->output();
  ASSERT_NE(p->wait_for("TARVO server started...\n", timeout_ms, closed), std::string::npos)
      << p->output();
  auto c = client();
  EXPECT_EQ(load(*c, opid), marker);
  c->close();
  shutdown(*p);
}

TEST_F(Assembly, SetReachesTheRunningMemoryManager) {
  auto p = start({"db"});
  auto c = client();
  const uint16_t cpid = c->put_class(bytes_class());
  EXPECT_NE(c->alloc(cpid, 100), 0u);
  // Allocation is refused once the data file may not grow any more.
  p->send("set memmgr.max_data_file_size = 1\nshow settings\n");
  ASSERT_NE(p->wait_for("memmgr.max_data_file_size = 1\n", timeout_ms), std::string::npos);
  EXPECT_EQ(c->alloc(cpid, 1u << 20), 0u);
  EXPECT_NE(p->wait_for("Failed to allocate object of size 1048576", timeout_ms),
            std::string::npos)
      << p->output();
  shutdown(*p);
}

}  // namespace
}  // namespace tarvo::testing
