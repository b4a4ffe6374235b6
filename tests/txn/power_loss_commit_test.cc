// Power loss during a scripted workload of commits and a checkpoint: after every write and
// sync of the data file, the log, the index and the map, the states a power loss may leave
// are recovered by a fresh storage, which must hold every acknowledged commit, nothing of a
// half-applied one, and pass the memory manager's check.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <string>

#include "protocol/transaction_body.h"
#include "support/console.h"
#include "testutil/power_loss_file.h"
#include "testutil/power_loss_mmap.h"
#include "testutil/class_builder.h"
#include "testutil/temp_dir.h"
#include "txn/assembled_storage.h"
#include "testutil/file_text.h"

namespace tarvo::testing {
namespace {

using testutil::write_file;

using object_state = std::map<uint32_t, bytes>;  // opid -> content

bytes version_bytes(uint32_t opid, int version, size_t size) {
  bytes b(size);
  for (size_t i = 0; i < size; i++) b[i] = uint8_t(opid * 31 + version * 7 + i);
  return b;
}

struct crash_image {
  disk_image disk;  // "data" and "log"
  bytes index, map;
};

class power_loss_run {
 public:
  // random_states: crash states with random sector and page choices checked at each event.
  power_loss_run(bool sync_log_writes, int random_states) : random_states_(random_states) {
    params_.sync_log_writes = sync_log_writes;
    index_ = std::make_unique<power_loss_mmap>((dir_.path() + "/test.idx").c_str(), 65536 * 12 + 65536);
    map_ = std::make_unique<power_loss_mmap>((dir_.path() + "/test.map").c_str(), 65536);
    data_ = disk_.make_file("data");
    log_ = disk_.make_file("log");
  }

  // Runs the workload, checking crash states at every write and sync. Returns the number of
  // crash states checked; failures are collected in `failures`.
  size_t run() {
    storage_files files{dir_.path(), data_.get(), log_.get(), index_.get(), map_.get()};
    storage_ = std::make_unique<assembled_storage>(files, params_);
    if (!storage_->open_storage()) {
      failures.push_back("first open failed");
      return 0;
    }
    storage_->add_client(&client_);
    disk_.set_observer([this](const std::string&, power_loss_disk::op_kind) { on_event(); });
    index_->set_flush_observer([this] { on_event(); });
    map_->set_flush_observer([this] { on_event(); });

    const dbs_class_descriptor d = testutil::named_class("Blob");
    begin_commit();
    cpid_ = storage_->classes().put_class(d, &client_);
    end_commit();

    // Objects of several sizes, then rounds of two-object updates that grow and shrink
    // them, with a checkpoint halfway.
    const size_t sizes[] = {100, 700, 3000, 64, 9000, 256};
    std::vector<uint32_t> opids;
    for (size_t i = 0; i < std::size(sizes); i++) {
      uint32_t opid = storage_->memory().alloc(cpid_, uint32_t(sizes[i]), 0, 0, &client_);
      opids.push_back(opid);
      commit({{opid, version_bytes(opid, 0, sizes[i])}});
    }
    for (int round = 1; round <= 16; round++) {
      uint32_t x = opids[round % opids.size()], y = opids[(round * 5 + 1) % opids.size()];
      size_t size_x = 50 + (round * 977) % 6000, size_y = 32 + (round * 331) % 1500;
      commit({{x, version_bytes(x, round, size_x)}, {y, version_bytes(y, round, size_y)}});
      if (round == 8) storage_->log().set_checkpoint_period(0);  // a checkpoint now
    }
    disk_.set_observer(nullptr);
    index_->set_flush_observer(nullptr);
    map_->set_flush_observer(nullptr);
    storage_->close_storage();
    return checked_;
  }

  std::vector<std::string> failures;

 private:
  void begin_commit() { pending_ = states_.empty() ? object_state{} : states_.back(); }
  void end_commit() {
    states_.push_back(*pending_);
    pending_.reset();
  }
  void commit(const std::vector<std::pair<uint32_t, bytes>>& writes) {
    begin_commit();
    std::vector<uint8_t> body;
    for (const auto& [opid, content] : writes) {
      append_record(body, trf_modified, opid, cpid_, content);
      (*pending_)[opid] = content;
    }
    if (!storage_->commit(body, &client_)) failures.push_back("a commit of the workload failed");
    end_commit();
  }

  void on_event() {
    std::mt19937_64 rng(checked_ * 7919 + 1);
    using kind = power_loss_disk::crash_kind;
    std::vector<std::pair<kind, size_t>> kinds = {{kind::drop_unsynced, 0}, {kind::garbage_tail, 0},
                                                  {kind::zero_tail, 0}};
    size_t pending = disk_.pending_operations();
    for (size_t k = 1; k <= pending && k <= 3; k++) kinds.push_back({kind::keep_prefix, k});
    for (int i = 0; i < random_states_; i++) kinds.push_back({kind::random_sectors, 0});
    int mmap_keep = 0;
    for (const auto& [k, prefix] : kinds) {
      crash_image image;
      uint64_t seed = rng();
      image.disk = disk_.crash_state(k, seed, prefix);
      // Index and map pages: none, all or a random choice of what was not flushed.
      int keep = mmap_keep++ % 3;
      image.index = index_->crash_image(keep == 2 ? 2 : keep, seed);
      image.map = map_->crash_image(keep == 2 ? 2 : keep, seed + 1);
      check(image);
    }
  }

  void check(const crash_image& image) {
    checked_++;
    power_loss_disk disk;
    disk.load(image.disk);
    write_file(check_dir_.path() + "/test.idx", image.index);
    write_file(check_dir_.path() + "/test.map", image.map);
    auto data = disk.make_file("data");
    auto log = disk.make_file("log");
    uint32_t mask = get_trace_mask();
    set_trace_mask(0);
    std::string problem;
    {
      assembled_storage s(storage_files{check_dir_.path(), data.get(), log.get()}, params_);
      if (!s.open_storage()) {
        problem = "recovery failed";
      } else {
        problem = compare(s);
        if (problem.empty() && !s.memory().check()) problem = "memory manager check failed";
        s.close_storage();
      }
    }
    set_trace_mask(mask);
    if (!problem.empty() && failures.size() < 5) {
      failures.push_back(problem + " (crash state " + std::to_string(checked_) + ", " +
                         std::to_string(states_.size()) + " commits acknowledged)");
    }
  }

  // The recovered objects must be those of the last acknowledged commit, or of the one in
  // flight, as a whole.
  std::string compare(assembled_storage& s) {
    auto matches = [&](const object_state& expected) {
      for (const auto& [opid, content] : expected) {
        bytes got;
        if (!s.read_object(opid, got) || got != content) return false;
      }
      return true;
    };
    if (states_.empty()) return "";
    if (matches(states_.back())) return "";
    if (pending_ && matches(*pending_)) return "";
    return "recovered objects match neither the acknowledged nor the in-flight commit";
  }

  testutil::temp_dir dir_, check_dir_;
  power_loss_disk disk_;
  std::unique_ptr<file> data_, log_;
  std::unique_ptr<power_loss_mmap> index_, map_;
  log_transaction_manager::parameters params_;
  std::unique_ptr<assembled_storage> storage_;
  test_client client_{"workload", 1};
  uint16_t cpid_ = 0;
  std::vector<object_state> states_;      // after each acknowledged commit
  std::optional<object_state> pending_;  // the commit in flight
  size_t checked_ = 0;
  int random_states_;
};

TEST(PowerLoss, EveryCrashStateRecoversToAcknowledgedCommits) {
  power_loss_run run(true, 56);
  size_t checked = run.run();
  EXPECT_GT(checked, 2000u);
  for (const auto& f : run.failures) ADD_FAILURE() << f;
  std::printf("%zu crash states recovered\n", checked);
}

// The same workload without a write-through log must lose acknowledged commits: this is
// what shows that the check above can fail.
TEST(PowerLoss, WithoutWriteThroughLogAcknowledgedCommitsAreLost) {
  power_loss_run run(false, 2);
  run.run();
  EXPECT_FALSE(run.failures.empty());
}

}  // namespace
}  // namespace tarvo::testing
