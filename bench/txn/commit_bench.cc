// Commit throughput with a write-through log from 1, 8, 32 and 128 committers, against the
// same number of threads appending the same bytes with pwrite + fdatasync (the device's
// limit for separate syncs), and the number of commits that shared one physical log write.
// Then replay speed: MB of log recovered per second, against reading the same file.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "protocol/transaction_body.h"
#include "support/console.h"
#include "support/os_file.h"
#include "testutil/temp_dir.h"
#include "txn/assembled_storage.h"

using namespace tarvo;
using namespace tarvo::testing;
using clock_type = std::chrono::steady_clock;

namespace {

// Committers run for a fixed time against a fresh storage, and bare writers do the same against a
// fresh file, so no run inherits data from an earlier one. main alternates the two for each thread
// count and prints medians. The replay measurement follows on its own: it fills a log once, leaves
// the storage unclosed, and times opening copies of its files. Any failed open, commit or write
// that is checked aborts the process, so no rate is printed from it.
constexpr double run_seconds = 1.0;
constexpr int runs = 3;
constexpr size_t object_size = 100;
// A one-object commit's log record: record header, object header, data.
constexpr size_t record_bytes = 20 + 16 + object_size;

// Takes a copy because it sorts, and needs at least one value; with three runs it returns index 1.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// per_write is commits divided by physical log writes: 1 means every commit had its own write, 8
// that eight shared one on average.
struct commit_figures {
  double per_second;
  double per_write;
};

commit_figures measure_commits(int threads) {
  testutil::temp_dir dir;
  log_transaction_manager::parameters p;
  p.max_log_size = 256ull << 20;
  assembled_storage s(storage_files{dir.path()}, p, 4096);
  if (!s.open_storage()) std::abort();
  dbs_class_descriptor d;
  d.names.assign({'B', 0});
  test_client setup("setup");
  cpid_t cpid = s.classes().put_class(d, &setup);
  std::vector<std::unique_ptr<test_client>> clients;
  std::vector<uint32_t> opids;
  for (int t = 0; t < threads; t++) {
    char name[16];
    std::snprintf(name, sizeof name, "c%d", t);
    clients.push_back(std::make_unique<test_client>(name, t + 2));
    // Each thread gets its own object, so the committers never modify the same one.
    opids.push_back(s.memory().alloc(cpid, object_size, 0, 0, clients.back().get()));
  }
  // The combiner's statistics belong to os_file and not to the type log_file() returns, so this
  // needs a storage whose log is an os_file.
  auto* log = dynamic_cast<os_file*>(s.log_file());
  // Opening the storage and storing the class come before this reading, so the difference counts
  // only later writes: 40 before and 140 after give 100.
  auto before = log->combiner().get_statistics();
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> commits{0};
  std::vector<std::thread> workers;
  auto start = clock_type::now();
  for (int t = 0; t < threads; t++) {
    workers.emplace_back([&, t] {
      std::vector<uint8_t> body;
      std::vector<uint8_t> data(object_size, uint8_t(t));
      uint64_t n = 0;
      while (!stop) {
        body.clear();
        data[0] = uint8_t(n++);
        append_record(body, trf_modified, opids[t], cpid, data);
        if (!s.commit(body, clients[t].get())) std::abort();
        commits++;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(run_seconds));
  stop = true;
  // The second reading must wait for the joins, because threads may still be committing after stop
  // is set.
  for (auto& w : workers) w.join();
  double elapsed = std::chrono::duration<double>(clock_type::now() - start).count();
  auto after = log->combiner().get_statistics();
  s.close_storage();
  uint64_t batches = after.batches - before.batches;
  // With no batches the result is 0 instead of a division by zero.
  return {commits / elapsed, batches ? double(commits) / batches : 0};
}

double measure_baseline(int threads) {
  testutil::temp_dir dir;
  std::string name = dir.path() + "/baseline.log";
  int fd = ::open(name.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
  std::atomic<uint64_t> offset{0}, writes{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  auto start = clock_type::now();
  for (int t = 0; t < threads; t++) {
    workers.emplace_back([&] {
      // The record is 20 + 16 + 100 = 136 bytes, the size given above for a one-object commit's
      // log record.
      std::vector<uint8_t> record(record_bytes, 0x5A);
      while (!stop) {
        // Each thread reserves its range before writing, so records lie at 0, 136, 272 without
        // overlap, while every one pays for its own fdatasync.
        uint64_t at = offset.fetch_add(record_bytes);
        if (pwrite(fd, record.data(), record.size(), off_t(at)) != ssize_t(record.size())) std::abort();
        if (fdatasync(fd) != 0) std::abort();
        writes++;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(run_seconds));
  stop = true;
  for (auto& w : workers) w.join();
  double elapsed = std::chrono::duration<double>(clock_type::now() - start).count();
  ::close(fd);
  return writes / elapsed;
}

void measure_replay() {
  testutil::temp_dir dir;
  log_transaction_manager::parameters p;
  // 20000 records of about 1036 bytes come to some 20.7 MB, far below this 1 GiB limit, so filling
  // the log does not reach it.
  p.max_log_size = 1ull << 30;
  p.sync_log_writes = false;  // the same records, written faster
  constexpr int transactions = 20000;
  constexpr size_t size = 1000;
  {
    auto s = std::make_unique<assembled_storage>(storage_files{dir.path()}, p, 4096);
    if (!s->open_storage()) std::abort();
    dbs_class_descriptor d;
    d.names.assign({'R', 0});
    test_client c("c");
    cpid_t cpid = s->classes().put_class(d, &c);
    std::vector<uint32_t> opids;
    for (int i = 0; i < 256; i++) opids.push_back(s->memory().alloc(cpid, size, 0, 0, &c));
    std::vector<uint8_t> data(size, 1), body;
    for (int i = 0; i < transactions; i++) {
      // Clearing keeps the capacity, so the buffer is not allocated again for every transaction.
      body.clear();
      data[0] = uint8_t(i);
      // The transactions cycle through 256 objects, so each is modified 78 or 79 times and replay
      // meets many versions of the same object.
      append_record(body, trf_modified, opids[i % opids.size()], cpid, data);
      if (!s->commit(body, &c)) std::abort();
    }
    // Dropped without closing: the next open replays the whole log.
  }
  std::string log_name = dir.path() + "/test.log";
  std::vector<double> replay, read_speed;
  double mb = 0;
  for (int r = 0; r < runs; r++) {
    // Reading the same file is the baseline; it also warms the cache for both.
    {
      int fd = ::open(log_name.c_str(), O_RDONLY);
      std::vector<char> buf(1 << 20);
      auto t0 = clock_type::now();
      ssize_t n, total = 0;
      while ((n = ::read(fd, buf.data(), buf.size())) > 0) total += n;
      // The total grows until read returns 0 at the end of the file. The same byte count then
      // serves as the numerator of the replay rate.
      read_speed.push_back(total / 1e6 / std::chrono::duration<double>(clock_type::now() - t0).count());
      mb = total / 1e6;
      ::close(fd);
    }
    // Replay into a copy, so that every run finds the log uncheckpointed.
    testutil::temp_dir copy;
    // The log is copied together with the other three files, so each run recovers from the state
    // the unclosed storage left. The streams close at the end of each pass, which writes out their
    // buffers before the storage opens.
    for (const char* ext : {".log", ".odb", ".idx", ".map"}) {
      std::string from = dir.path() + "/test", to = copy.path() + "/test";
      from += ext;
      to += ext;
      std::ifstream in(from, std::ios::binary);
      std::ofstream out(to, std::ios::binary);
      out << in.rdbuf();
    }
    set_trace_mask(trace_class::error);
    // The clock starts before the constructor, so the figure covers setting up the storage and the
    // whole open, not only the reading of log records: 20.7 MB in 0.1 s would be 207 MB/s.
    auto t0 = clock_type::now();
    assembled_storage s(storage_files{copy.path()}, p, 4096);
    if (!s.open_storage()) std::abort();
    replay.push_back(mb / std::chrono::duration<double>(clock_type::now() - t0).count());
    // A replay of fewer transactions would make the rate meaningless, so it aborts. More are
    // accepted.
    if (s.log().get_replayed_transactions() < transactions) std::abort();
    s.close_storage();
    set_trace_mask(default_trace_mask);
  }
  std::printf("\nreplay of a %.1f MB log (%d transactions of %zu bytes): %.0f MB/s, "
              "sequential read of the same file %.0f MB/s, ratio %.2f\n",
              mb, transactions, size, median(replay), median(read_speed),
              median(replay) / median(read_speed));
}

}  // namespace

int main() {
  set_trace_mask(trace_class::error);
  std::printf("one 100-byte object per commit, write-through log; median of %d runs of %.1f s\n",
              runs, run_seconds);
  std::printf("%8s %14s %18s %8s %16s\n", "threads", "commits/s", "pwrite+fdatasync/s", "ratio",
              "commits/write");
  for (int threads : {1, 8, 32, 128}) {
    std::vector<double> commit_rate, per_write, base;
    // The commit run and the baseline alternate, so a slow spell of the device tends to affect
    // both.
    for (int r = 0; r < runs; r++) {
      commit_figures f = measure_commits(threads);
      commit_rate.push_back(f.per_second);
      per_write.push_back(f.per_write);
      base.push_back(measure_baseline(threads));
    }
    // The ratio is taken between the two medians, not as a median of ratios per run.
    std::printf("%8d %14.0f %18.0f %8.2f %16.1f\n", threads, median(commit_rate), median(base),
                median(commit_rate) / median(base), median(per_write));
  }
  measure_replay();
  return 0;
}
