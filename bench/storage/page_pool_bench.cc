// Page pool on a hot pool (every page resident) against plain positioned reads and writes
// of the same pages of the same file, measured in the same run, from 1 and 4 threads. Prints
// pages per second for both, the ratio pool/baseline, the median of several runs.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "storage/page_pool_manager.h"
#include "support/os_file.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr size_t kPage = 4096;
constexpr size_t kPages = 2048;  // 8 MiB data file, all resident in the pool
constexpr int kOps = 200000;
constexpr int kRuns = 5;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::vector<uint64_t> random_pages(unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<uint64_t> dist(0, kPages - 1);
  std::vector<uint64_t> v(kOps);
  for (auto& x : v) x = dist(gen);
  return v;
}

// One run of mixed random page reads and writes (one write in four) from `threads`
// threads, each with its own sequence; pages per second over all threads.
template <class Read, class Write>
double run(int threads, unsigned seed, Read rd, Write wr) {
  std::vector<std::vector<uint64_t>> pages;
  for (int t = 0; t < threads; t++) pages.push_back(random_pages(seed * 100 + unsigned(t)));
  auto t0 = clock_type::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; t++) {
    workers.emplace_back([&, t] {
      std::vector<uint8_t> buf(kPage, 0x5A);
      const std::vector<uint64_t>& mine = pages[size_t(t)];
      for (int i = 0; i < kOps; i++) {
        if (i % 4 == 3) {
          buf[0] = uint8_t(i);
          wr(mine[size_t(i)] * kPage, buf.data());
        } else {
          rd(mine[size_t(i)] * kPage, buf.data());
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  double s = std::chrono::duration<double>(clock_type::now() - t0).count();
  return double(kOps) * threads / s;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/tarvo_pool_bench_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  std::string dir = tmpl;
  std::string pool_name = dir + "/pool.odb";
  std::string base_name = dir + "/base.odb";

  tarvo::os_file data(pool_name.c_str());
  tarvo::page_pool_manager pool(&data, kPages, kPage);
  if (!pool.open()) return 1;
  std::vector<uint8_t> fill(kPage, 1);
  for (uint64_t p = 0; p < kPages; p++) {
    if (!pool.write(p * kPage, fill.data(), kPage)) return 1;
  }
  pool.flush();

  int fd = ::open(base_name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return 1;
  for (uint64_t p = 0; p < kPages; p++) {
    if (::pwrite(fd, fill.data(), kPage, off_t(p * kPage)) != ssize_t(kPage)) return 1;
  }

  std::printf("page pool, hot pool of %zu pages of %zu bytes, %d random ops per thread "
              "(1/4 writes), median of %d runs\n",
              kPages, kPage, kOps, kRuns);
  std::printf("%8s %22s %22s %10s\n", "threads", "pread/pwrite pages/s", "page pool pages/s",
              "ratio");
  for (int threads : {1, 4}) {
    std::vector<double> pool_rates, base_rates, ratios;
    for (int r = 0; r < kRuns; r++) {
      double b = run(
          threads, unsigned(r + 1),
          [&](uint64_t pos, uint8_t* buf) {
            if (::pread(fd, buf, kPage, off_t(pos)) != ssize_t(kPage)) std::abort();
          },
          [&](uint64_t pos, const uint8_t* buf) {
            if (::pwrite(fd, buf, kPage, off_t(pos)) != ssize_t(kPage)) std::abort();
          });
      double p = run(
          threads, unsigned(r + 1),
          [&](uint64_t pos, uint8_t* buf) {
            if (!pool.read(pos, buf, kPage)) std::abort();
          },
          [&](uint64_t pos, const uint8_t* buf) {
            if (!pool.write(pos, buf, kPage)) std::abort();
          });
      base_rates.push_back(b);
      pool_rates.push_back(p);
      ratios.push_back(p / b);
    }
    std::printf("%8d %22.0f %22.0f %10.2f\n", threads, median(base_rates), median(pool_rates),
                median(ratios));
  }
  pool.close();
  ::close(fd);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
