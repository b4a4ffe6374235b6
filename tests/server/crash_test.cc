// Crash safety of a real tarvod: clients commit new objects and new versions of their
// objects, one or two per commit, over TCP while the server is killed with SIGKILL at a
// random moment; after each restart every acknowledged version must load back byte for byte,
// and a commit that was in flight at the kill shows all its new versions or none. Some
// restarts are killed as well while they recover.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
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

constexpr int timeout_ms = 30000;
constexpr int n_writers = 3;

// A class without references whose objects are raw bytes of any length.
std::vector<uint8_t> bytes_class() { return testutil::node_descriptor("CrashRecord", 0).pack(); }

// Content that names its object and version, so a misplaced or stale body is caught.
std::vector<uint8_t> version_bytes(uint32_t opid, uint32_t version, std::mt19937& rng) {
  std::vector<uint8_t> d(24 + rng() % 400);
  for (size_t i = 0; i < d.size(); i++) {
    d[i] = static_cast<uint8_t>((opid * 131u + version * 31u + i * 7u) >> (i % 3));
  }
  for (int i = 0; i < 4; i++) {
    d[i] = static_cast<uint8_t>(opid >> (8 * i));
    d[4 + i] = static_cast<uint8_t>(version >> (8 * i));
  }
  return d;
}

struct object_state {
  std::vector<uint8_t> acknowledged;           // empty until a commit of it was acknowledged
  std::optional<std::vector<uint8_t>> in_flight;  // sent, no answer yet
  uint32_t version = 0;
  uint64_t commit_id = 0;  // the commit that carries in_flight
};

class CrashTest : public ::testing::Test, protected tarvod_folder {
 protected:
  CrashTest() : tarvod_folder("crash") {}

  std::unique_ptr<tarvod_process> start_server() { return start({"db"}, timeout_ms); }

  std::unique_ptr<raw_client> connect(const std::string& name) {
    auto c = std::make_unique<raw_client>(address);
    EXPECT_TRUE(c->connected());
    EXPECT_EQ(c->login(name + ":"), cmd_ok);
    return c;
  }

  // One writer: until the connection breaks, commits of one or two objects at a time, each
  // a new object or a new version of one of its own objects.
  void writer(int id, uint32_t seed) {
    std::mt19937 rng(seed);
    raw_client c(address);
    if (!c.connected() || c.login("writer" + std::to_string(id) + ":") != cmd_ok) return;
    const uint16_t cpid = c.put_class(bytes_class());
    if (cpid == 0) return;
    for (;;) {
      std::vector<uint32_t> group;
      {
        std::lock_guard<std::mutex> guard(lock);
        const std::vector<uint32_t>& mine = owned[id];
        if (!mine.empty() && rng() % 2 == 0) group.push_back(mine[rng() % mine.size()]);
        if (mine.size() >= 2 && rng() % 3 == 0) {
          const uint32_t other = mine[rng() % mine.size()];
          if (group.empty() || other != group[0]) group.push_back(other);
        }
      }
      if (group.empty() || rng() % 4 == 0) {
        const uint32_t opid = c.alloc(cpid, 64);
        if (opid == 0) return;
        group.push_back(opid);
      }
      std::vector<uint8_t> body;
      std::vector<std::vector<uint8_t>> versions;
      {
        std::lock_guard<std::mutex> guard(lock);
        const uint64_t commit_id = ++last_commit_id;
        for (uint32_t opid : group) {
          object_state& s = objects[opid];
          versions.push_back(version_bytes(opid, ++s.version, rng));
          s.in_flight = versions.back();
          s.commit_id = commit_id;
          add_record(body, trf_modified, opid, cpid, versions.back());
        }
      }
      const dbs_request reply = c.commit(body);
      if (reply.cmd != cmd_transaction_status) return;  // killed: the commit stays in flight
      std::lock_guard<std::mutex> guard(lock);
      if (reply.arg1 == 0) {
        refused = group[0];
        return;
      }
      for (size_t i = 0; i < group.size(); i++) {
        object_state& s = objects[group[i]];
        s.in_flight.reset();
        if (s.acknowledged.empty()) owned[id].push_back(group[i]);
        s.acknowledged = versions[i];
      }
      commits++;
    }
  }

  // Loads the objects and compares them with what was acknowledged. For a commit that was in
  // flight at the kill, its new versions are accepted too, but only all of them or none.
  void check(const std::vector<uint32_t>& opids) {
    std::unique_ptr<raw_client> c = connect("checker");
    std::map<uint64_t, std::pair<int, int>> in_flight_commits;  // id -> (new seen, old seen)
    for (uint32_t opid : opids) {
      object_state& s = objects[opid];
      if (s.acknowledged.empty() && !s.in_flight) continue;
      raw_message reply;
      std::vector<object_record_view> records = c->load(opid, 0, reply);
      ASSERT_TRUE(reply.ok) << "no answer for object " << opid;
      std::vector<uint8_t> loaded;
      for (const object_record_view& r : records) {
        if (r.header.opid == opid) loaded.assign(r.data, r.data + r.header.size);
      }
      if (s.in_flight) {
        const bool is_new = loaded == *s.in_flight;
        // A new object whose only commit was lost may hold anything.
        ASSERT_TRUE(is_new || s.acknowledged.empty() || loaded == s.acknowledged)
            << "object " << opid << " after a crash";
        (is_new ? in_flight_commits[s.commit_id].first : in_flight_commits[s.commit_id].second)++;
        if (is_new) s.acknowledged = loaded;
        s.in_flight.reset();
      } else {
        ASSERT_EQ(loaded, s.acknowledged) << "object " << opid << " after a crash";
      }
    }
    for (const auto& [id, seen] : in_flight_commits) {
      EXPECT_TRUE(seen.first == 0 || seen.second == 0)
          << "commit " << id << " recovered in part: " << seen.first << " new, " << seen.second
          << " old";
    }
    c->close();
  }

  std::vector<uint32_t> all_objects() {
    std::vector<uint32_t> ids;
    for (const auto& [opid, s] : objects) ids.push_back(opid);
    return ids;
  }

  void run_cycles(int cycles) {
    std::mt19937 rng(20261220);
    std::unique_ptr<tarvod_process> server = start_server();
    // The class is registered before the writers start: a registration of the same class
    // from several sessions at once is not what this test is about.
    {
      std::unique_ptr<raw_client> c = connect("setup");
      ASSERT_GE(c->put_class(bytes_class()), 2);
      c->close();
    }
    for (int cycle = 0; cycle < cycles; cycle++) {
      const int before = commits.load();
      std::vector<std::thread> writers;
      for (int w = 0; w < n_writers; w++) {
        writers.emplace_back([this, w, &rng, cycle] { writer(w, uint32_t(cycle * 10 + w + 1)); });
      }
      // Let some commits be acknowledged, then kill at a random moment.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (commits.load() < before + 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 60));
      server->kill_now();
      for (std::thread& t : writers) t.join();
      ASSERT_EQ(refused.load(), 0u) << "a commit was refused in cycle " << cycle << "\n"
                                    << server->output();
      ASSERT_GT(commits.load(), before) << "no commit was acknowledged in cycle " << cycle;

      // Now and then the restart itself is killed while it recovers, and recovery starts
      // over from what the first attempt left.
      if (rng() % 4 == 0) {
        server = std::make_unique<tarvod_process>(dir.path(), std::vector<std::string>{"db"});
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 30000));
        server->kill_now();
      }
      server = start_server();
      ASSERT_TRUE(server->running());
      // What this cycle touched is checked at once; the rest at the end.
      std::vector<uint32_t> sample;
      for (const auto& [opid, s] : objects) {
        if (s.in_flight || rng() % 8 == 0) sample.push_back(opid);
      }
      check(sample);
      if (HasFatalFailure()) {
        ADD_FAILURE() << "cycle " << cycle << "\n" << server->output();
        return;
      }
    }
    check(all_objects());
    server->send("shutdown\n");
    EXPECT_EQ(server->wait_exit(timeout_ms), 0) << server->output();
  }

  std::mutex lock;
  std::map<uint32_t, object_state> objects;  // guarded by lock while writers run
  std::map<int, std::vector<uint32_t>> owned;  // acknowledged objects of each writer
  std::atomic<int> commits{0};
  uint64_t last_commit_id = 0;  // guarded by lock
  std::atomic<uint32_t> refused{0};  // an object whose commit the server refused
};

#ifndef TARVO_CRASH_CYCLES
#define TARVO_CRASH_CYCLES 50
#endif

TEST_F(CrashTest, AcknowledgedCommitsSurviveSigkill) { run_cycles(TARVO_CRASH_CYCLES); }

}  // namespace
}  // namespace tarvo::testing
