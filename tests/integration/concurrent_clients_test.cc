// Many clients of one real tarvod at once, over both gateways: each registers the same class,
// stores and rewrites its own object and reads the others' while they change. Every client
// gets the same class id, every last write is what a fresh client reads, and tarvod shuts
// down cleanly (under a sanitizer, that also means it reported nothing).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "protocol/transaction_body.h"
#include "server/raw_client.h"
#include "tarvod_fixture.h"

namespace tarvo::testing {
namespace {

constexpr int n_clients = 12;
constexpr int n_rounds = 20;
constexpr uint32_t object_size = 64;

TEST(concurrent_clients_test, clients_of_both_gateways_commit_and_load_at_once) {
  running_server server;
  ASSERT_TRUE(server.up()) << server.output();
  std::vector<uint16_t> cpids(n_clients);
  std::vector<std::atomic<uint32_t>> opids(n_clients);
  std::atomic<int> failures{0};
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < n_clients; i++) {
      threads.emplace_back([&, i] {
        raw_client c(server.address(), i % 2 == 0 ? sck_global : sck_local);
        if (c.login("client" + std::to_string(i) + ":x") != cmd_ok) {
          failures++;
          return;
        }
        const uint16_t cpid = c.put_class(node_descriptor("Shared", 0).pack());
        cpids[i] = cpid;
        const uint32_t opid = c.alloc(cpid, object_size);
        opids[i] = opid;
        for (int round = 1; round <= n_rounds; round++) {
          std::vector<uint8_t> body;
          add_record(body, trf_modified, opid, cpid,
                     std::vector<uint8_t>(object_size, uint8_t(i * n_rounds + round)));
          const dbs_request status = c.commit(body);
          if (status.cmd != cmd_transaction_status || status.arg1 != 1) failures++;
          // Another client's object, whatever state it is in: a whole record or none yet.
          const uint32_t other = opids[(i + round) % n_clients];
          if (other == 0) continue;
          raw_message reply;
          auto records = c.load(other, 0, reply);
          if (!reply.ok || records.size() != 1 || records[0].header.opid != other) failures++;
        }
      });
    }
    for (std::thread& t : threads) t.join();
  }
  ASSERT_EQ(failures, 0) << server.output();
  for (uint16_t cpid : cpids) EXPECT_EQ(cpid, cpids[0]);
  EXPECT_GE(cpids[0], 2);

  raw_client check(server.address());
  ASSERT_EQ(check.login("check:x"), cmd_ok);
  for (int i = 0; i < n_clients; i++) {
    raw_message reply;
    auto records = check.load(opids[i], 0, reply);
    ASSERT_EQ(records.size(), 1u);
    ASSERT_EQ(records[0].header.size, object_size) << i;
    EXPECT_EQ(records[0].data[0], uint8_t(i * n_rounds + n_rounds)) << i;
    EXPECT_EQ(records[0].data[object_size - 1], uint8_t(i * n_rounds + n_rounds)) << i;
  }
  check.close();
  EXPECT_TRUE(server.shut_down()) << server.output();
}

}  // namespace
}  // namespace tarvo::testing
