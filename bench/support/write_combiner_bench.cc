// Sequential 128-byte records to a write-through file from 1, 4, 16 and 64 threads: os_file
// with fo_sync (the write combiner) against a baseline in which each thread takes the next
// offset from a shared counter and does its own pwrite + fdatasync. Prints records per second
// (median of several runs) and the ratio. Single-threaded driver; not a test.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/os_file.h"
#include "run_threads.h"
#include "support/sync.h"

namespace {

using namespace tarvo;

// Both run functions do the same job: they create or empty the file at one path, let run_threads
// release all threads together, and stop the process if a write failed. A printed figure therefore
// rests only on runs in which every record was written. For each thread count main alternates the
// two on that path, turns elapsed times into rates and reduces them to medians.
constexpr size_t record_size = 128;

using bench::run_threads;

struct combined_result {
  double seconds;
  uint64_t batches;
};

combined_result run_combined(const std::string& path, int threads, int per_thread) {
  os_file f(path.c_str());
  if (f.open(file::fa_readwrite, file::fo_create | file::fo_truncate | file::fo_sync) != file::ok) {
    fprintf(stderr, "cannot open %s\n", path.c_str());
    exit(1);
  }
  // Worker threads only count failures; the check runs once run_threads has seen every body
  // finish.
  std::atomic<int> failures{0};
  double s = run_threads(threads, [&](int t) {
    char rec[record_size];
    // The modulo keeps the fill letter within a to z at 64 threads: thread 27 writes 'b' again.
    memset(rec, 'a' + t % 26, sizeof rec);
    for (int k = 0; k < per_thread; k++) {
      if (f.write(rec, sizeof rec) != file::ok) failures++;
    }
  });
  if (failures != 0) {
    fprintf(stderr, "combined writes failed\n");
    exit(1);
  }
  // The count comes from this run's own os_file, so main can divide by it without subtracting an
  // earlier reading.
  uint64_t batches = f.combiner().get_statistics().batches;
  (void)f.close();
  return {s, batches};
}

double run_baseline(const std::string& path, int threads, int per_thread) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    perror("open");
    exit(1);
  }
  std::atomic<uint64_t> offset{0};
  std::atomic<int> failures{0};
  double s = run_threads(threads, [&](int t) {
    char rec[record_size];
    memset(rec, 'a' + t % 26, sizeof rec);
    for (int k = 0; k < per_thread; k++) {
      // The atomic add hands out ranges that never overlap: 0, 128, 256 and so on. No lock is held
      // during the write, so threads can be inside fdatasync together.
      uint64_t at = offset.fetch_add(record_size);
      if (pwrite(fd, rec, sizeof rec, off_t(at)) != ssize_t(sizeof rec) || fdatasync(fd) != 0) {
        failures++;
      }
    }
  });
  if (failures != 0) {
    fprintf(stderr, "baseline writes failed\n");
    exit(1);
  }
  ::close(fd);
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // Needs at least one value. With an even count it takes the upper middle one: index 2 of 4.
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int total_records = argc > 1 ? atoi(argv[1]) : 4096;
  int runs = argc > 2 ? atoi(argv[2]) : 5;
  // atoi gives 0 for text that is not a number, so such arguments become 64 records and 1 run.
  if (total_records < 64) total_records = 64;
  if (runs < 1) runs = 1;
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                     "/tarvo_bench_XXXXXX";
  // mkdtemp replaces the X characters in place, so the path may be built only after this call.
  if (mkdtemp(tmpl.data()) == nullptr) {
    perror("mkdtemp");
    return 1;
  }
  const std::string path = tmpl + "/log";

  printf("write combiner: %zu-byte sequential records to a write-through file in %s\n",
         record_size, tmpl.c_str());
  printf("%d records per run, median of %d runs\n\n", total_records, runs);
  printf("%8s %18s %18s %8s %14s\n", "threads", "combiner rec/s", "baseline rec/s", "ratio",
         "records/write");
  for (int threads : {1, 4, 16, 64}) {
    // The share is rounded up, and the rates use what was really written: 100 records on 16
    // threads become 7 each, 112 in all.
    int per_thread = (total_records + threads - 1) / threads;
    double records = double(per_thread) * threads;
    std::vector<double> comb, plain, per_write;
    for (int r = 0; r < runs; r++) {
      combined_result c = run_combined(path, threads, per_thread);
      comb.push_back(records / c.seconds);
      per_write.push_back(records / double(c.batches));
      plain.push_back(records / run_baseline(path, threads, per_thread));
    }
    double c = median(comb), p = median(plain);
    printf("%8d %18.0f %18.0f %7.2fx %14.1f\n", threads, c, p, c / p, median(per_write));
    fflush(stdout);
  }
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  return 0;
}
