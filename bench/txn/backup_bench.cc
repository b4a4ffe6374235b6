// Online backup: MB/s of a full backup of a storage of TARVO_BACKUP_BENCH_MB megabytes
// (default 1024) to a file on the same disk, against `cp` of the storage's files in the same
// run; then the commit throughput of 8 committers while backups run back to back, against
// the same committers without a backup.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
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

// The program fills one storage with large objects, then times copying its files with cp and
// streaming it through the log's backup call. Afterwards it uses the same open storage to compare
// commit rates with and without a thread that repeats backups. bench_storage owns the folder, the
// storage and its clients, and main drives the phases in order, since the copy phases need the
// storage idle. A failed commit, copy or backup aborts the process instead of yielding a figure.
constexpr size_t big_object = 64 * 1024;
constexpr size_t small_object = 100;
constexpr int committers = 8;
constexpr double commit_seconds = 2.0;

double seconds_since(clock_type::time_point t) {
  return std::chrono::duration<double>(clock_type::now() - t).count();
}

// Counts regular files directly in the folder and does not descend into subfolders.
uint64_t folder_bytes(const std::string& dir) {
  uint64_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.is_regular_file()) n += e.file_size();
  }
  return n;
}

struct bench_storage {
  explicit bench_storage(size_t megabytes) {
    log_transaction_manager::parameters p;
    p.sync_log_writes = false;  // the figures are about the copy, not the log's syncs
    p.max_log_size = 64ull << 20;
    s = std::make_unique<assembled_storage>(storage_files{dir.path()}, p, 4096);
    if (!s->open_storage()) std::abort();
    dbs_class_descriptor d;
    d.names.assign({'B', 0});
    cpid = s->classes().put_class(d, &setup);
    std::vector<uint8_t> data(big_object, 0x5A), body;
    // Sixteen objects of 64 KiB make one MiB, so the default 1024 gives 16384 objects, each
    // committed in its own transaction.
    for (size_t i = 0; i < megabytes * 16; i++) {
      const uint32_t opid = s->memory().alloc(cpid, big_object, 0, 0, &setup);
      body.clear();
      data[0] = uint8_t(i);
      append_record(body, trf_modified, opid, cpid, data);
      if (!s->commit(body, &setup)) std::abort();
    }
    // cp reads the files and not the pool, so the flushes come before main sizes and copies the
    // folder.
    s->pool().flush();
    s->memory().flush();
  }
  // The body runs before any member is destroyed, so the registered clients still exist while the
  // storage closes. Members then go in reverse order of declaration, which destroys s before dir;
  // keep dir declared first.
  ~bench_storage() { s->close_storage(); }

  // Commits per second of `committers` threads for commit_seconds.
  double commit_rate() {
    // Clients and their objects are made on the first call and reused on the second, so both
    // measurements commit to the same objects. Each thread has its own client and its own object.
    if (clients.empty()) {
      for (int t = 0; t < committers; t++) {
        clients.push_back(std::make_unique<test_client>("c" + std::to_string(t), uint32_t(t + 2)));
        s->add_client(clients.back().get());
        opids.push_back(s->memory().alloc(cpid, small_object, 0, 0, clients.back().get()));
      }
    }
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> commits{0};
    std::vector<std::thread> workers;
    const auto start = clock_type::now();
    for (int t = 0; t < committers; t++) {
      workers.emplace_back([&, t] {
        std::vector<uint8_t> body, data(small_object, uint8_t(t));
        // The flag is read only between commits, so a commit under way when time runs out still
        // finishes and is counted.
        for (uint64_t n = 0; !stop; n++) {
          body.clear();
          data[0] = uint8_t(n);
          append_record(body, trf_modified, opids[t], cpid, data);
          if (!s->commit(body, clients[t].get())) std::abort();
          commits++;
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(commit_seconds));
    stop = true;
    for (auto& w : workers) w.join();
    // The clock is read after the joins, so the time spent on those last commits is in the divisor
    // too.
    return double(commits) / seconds_since(start);
  }

  testutil::temp_dir dir{"backupbench"};
  std::unique_ptr<assembled_storage> s;
  std::vector<std::unique_ptr<test_client>> clients;  // registered with the storage
  std::vector<uint32_t> opids;
  test_client setup{"setup"};
  cpid_t cpid = 0;
};

}  // namespace

int main() {
  set_trace_mask(0);
  const char* mb_text = std::getenv("TARVO_BACKUP_BENCH_MB");
  // Text that is not a number, zero and negative values all become 1 MB.
  const size_t megabytes = mb_text != nullptr ? size_t(std::max(1, std::atoi(mb_text))) : 1024;
  std::printf("backup benchmark: storage of %zu MB (64 KiB objects)\n", megabytes);
  bench_storage b(megabytes);
  const uint64_t storage_bytes = folder_bytes(b.dir.path());

  testutil::temp_dir out("backupbench_out");
  // Baseline: the storage's files copied by cp, on the same disk; once before and once after
  // the backup, so that neither profits alone from what the other left in the page cache.
  auto copy_seconds_of_cp = [&] {
    const auto cp_start = clock_type::now();
    // The sync is part of the timed command, so the time covers getting the copy to disk and not
    // just into the page cache.
    const std::string cp = "cp " + b.dir.path() + "/test.* " + out.path() + "/ && sync";
    if (std::system(cp.c_str()) != 0) std::abort();
    const double seconds = seconds_since(cp_start);
    // Emptying the folder makes each copy start from nothing; it is created again because the
    // backup's target lies in it.
    std::filesystem::remove_all(out.path());
    std::filesystem::create_directory(out.path());
    return seconds;
  };
  double cp_seconds = copy_seconds_of_cp();

  const std::string target = out.file("full.bck");
  os_file f(target.c_str());
  uint64_t generation = 0;
  const auto backup_start = clock_type::now();
  if (!b.s->log().backup(&f, 0, 0, generation)) std::abort();
  // Two times are taken from one start. This one leaves out the sync and is only printed; the
  // later one includes it, as the cp time does, and gives the rate.
  const double copy_seconds = seconds_since(backup_start);
  if (std::system("sync") != 0) std::abort();
  const double backup_seconds = seconds_since(backup_start);
  std::printf("  (backup %.2f s before sync)\n", copy_seconds);
  // The size has to be read before the file is removed.
  const uint64_t stream_bytes = std::filesystem::file_size(target);
  std::filesystem::remove(target);
  cp_seconds = (cp_seconds + copy_seconds_of_cp()) / 2;

  // Each rate divides its own byte count by its own time, in units of 1,000,000 bytes: 1074 MB
  // copied in 2 s is 537 MB/s.
  const double cp_rate = storage_bytes / 1e6 / cp_seconds;
  const double backup_rate = stream_bytes / 1e6 / backup_seconds;
  std::printf("  cp of the storage files:  %8.1f MB/s (%.1f MB in %.2f s, mean of two)\n", cp_rate,
              storage_bytes / 1e6, cp_seconds);
  std::printf("  backup to a file:         %8.1f MB/s (%.1f MB in %.2f s)\n", backup_rate,
              stream_bytes / 1e6, backup_seconds);
  std::printf("  ratio backup / cp:        %8.2f\n", backup_rate / cp_rate);

  const double alone = b.commit_rate();
  std::atomic<bool> stop{false};
  std::atomic<int> backups{0};
  std::thread backer([&] {
    // Every round opens the same target through a new os_file. The flag is set only after
    // commit_rate returns, so backups go on through the whole commit window, and join waits for
    // the last one.
    while (!stop) {
      os_file g(target.c_str());
      uint64_t gen = 0;
      if (!b.s->log().backup(&g, 0, 0, gen)) std::abort();
      backups++;
    }
  });
  const double during = b.commit_rate();
  stop = true;
  backer.join();
  std::printf("  8 committers, no backup:  %8.0f commits/s\n", alone);
  std::printf("  8 committers, backups:    %8.0f commits/s (%d backups meanwhile)\n", during,
              backups.load());
  // A ratio of 1.00 means the backups cost the committers nothing; 0.80 means a fifth of the
  // throughput was lost.
  std::printf("  ratio with / without:     %8.2f\n", during / alone);
  return 0;
}
