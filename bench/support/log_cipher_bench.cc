// Log records through the record cipher: sequential 136-byte records (a one-object commit)
// to a write-through file from 1, 8 and 32 threads, written through ctr_cipher_file (AES-CTR,
// each record its own positioned write, reported in order) against the plain os_file with its
// write combiner, in the same run. Prints records per second (median of several runs) and the
// ratio. Single-threaded driver; not a test.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/ctr_cipher_file.h"
#include "support/os_file.h"
#include "run_threads.h"
#include "support/sync.h"

namespace {

using namespace tarvo;

constexpr size_t record_size = 136;

using bench::run_threads;

// Records per second written to `path` through `enciphered` or the plain file.
double run(const std::string& path, bool enciphered, int threads, int per_thread) {
  os_file raw(path.c_str());
  static const uint8_t key[32] = {7};
  ctr_cipher_file cipher(&raw, std::make_shared<ctr_log_cipher>(key));
  file& f = enciphered ? static_cast<file&>(cipher) : raw;
  if (f.open(file::fa_readwrite, file::fo_create | file::fo_truncate | file::fo_sync) != file::ok) {
    fprintf(stderr, "cannot open %s\n", path.c_str());
    exit(1);
  }
  const uint8_t header[8] = {0, 0, 0, 1, 0, 0, 0, 0};
  if (f.write(header, sizeof header) != file::ok) exit(1);
  std::atomic<int> failures{0};
  const double s = run_threads(threads, [&](int t) {
    char rec[record_size];
    memset(rec, 'a' + t % 26, sizeof rec);
    for (int k = 0; k < per_thread; k++) {
      if (f.write(rec, sizeof rec) != file::ok) failures++;
    }
  });
  if (failures != 0) {
    fprintf(stderr, "writes failed\n");
    exit(1);
  }
  (void)f.close();
  return double(per_thread) * threads / s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int total_records = argc > 1 ? atoi(argv[1]) : 4096;
  int runs = argc > 2 ? atoi(argv[2]) : 5;
  if (total_records < 64) total_records = 64;
  if (runs < 1) runs = 1;
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                     "/tarvo_bench_XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    perror("mkdtemp");
    return 1;
  }
  const std::string path = tmpl + "/log";
  printf("log record cipher: %zu-byte records to a write-through file in %s\n", record_size,
         tmpl.c_str());
  printf("%d records per run, median of %d runs\n\n", total_records, runs);
  printf("%8s %18s %18s %8s\n", "threads", "enciphered rec/s", "plain rec/s", "ratio");
  for (int threads : {1, 8, 32}) {
    const int per_thread = (total_records + threads - 1) / threads;
    std::vector<double> enc, plain;
    for (int r = 0; r < runs; r++) {
      enc.push_back(run(path, true, threads, per_thread));
      plain.push_back(run(path, false, threads, per_thread));
    }
    const double e = median(enc), p = median(plain);
    printf("%8d %18.0f %18.0f %7.2fx\n", threads, e, p, e / p);
    fflush(stdout);
  }
  std::remove(path.c_str());
  std::remove(tmpl.c_str());
  return 0;
}
