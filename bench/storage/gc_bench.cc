// The collector on one storage of N objects (a tree of three references each from the root):
// objects marked per second, against a baseline measured in the same run that only reads every
// object's index entry and reference prefix through the page pool in opid order (the least a
// mark can do). Prints both rates, their ratio, and the whole collection's time; medians of
// several runs.
// Usage: gc_bench [objects] [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "storage/descriptor_builder.h"
#include "storage/test_storage.h"

namespace {

using namespace tarvo;
using namespace tarvo::memmgr_test;
using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t) {
  return std::chrono::duration<double>(clock_type::now() - t).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  storage_options o;
  o.map_init_size = 1 << 20;
  test_storage s(o);
  s.open_or_throw();
  capture_console quiet;
  storage_client c{1};
  const cpid_t holder = s.classes->put_class(make_descriptor("Holder", 18, 0, 3, 0), &c);
  // Node k refers to nodes 3k+1 .. 3k+3; node 0 is the root.
  std::vector<opid_t> opid(n + 1);
  opid[0] = ROOT_OPID;
  const auto built = clock_type::now();
  for (std::size_t k = 1; k <= n; k++) opid[k] = s.mm->alloc(holder, 18, 0, 0, &c);
  for (std::size_t k = 0; k <= n; k++) {
    std::uint8_t body[18] = {};
    for (std::size_t j = 0; j < 3; j++) {
      const std::size_t child = 3 * k + 1 + j;
      if (child > n) break;
      for (int b = 0; b < 4; b++) body[6 * j + 2 + b] = std::uint8_t(opid[child] >> (24 - 8 * b));
    }
    std::uint64_t pos = 0;
    if (k == 0) {
      if (!s.mm->realloc(pos, 0, 18, nullptr)) return 1;
    } else {
      pos = s.mm->get_pos(opid[k]);
    }
    if (!s.pool->write(pos, body, sizeof body) || !s.mm->set_entry(opid[k], holder, 18, pos)) return 1;
  }
  std::printf("gc_bench: %zu objects built in %.2f s\n", n, seconds_since(built));

  std::vector<double> baseline, marking, whole;
  std::uint64_t checksum = 0;
  for (int r = 0; r < runs; r++) {
    auto t0 = clock_type::now();
    std::uint8_t refs[18];
    for (std::size_t k = 0; k <= n; k++) {
      index_entry e;
      s.mm->get_entry(opid[k], e);
      if (!s.pool->read(e.get_pos(), refs, sizeof refs)) return 1;
      checksum += refs[5];
    }
    baseline.push_back(double(n + 1) / seconds_since(t0));
    const std::uint64_t before = s.mm->get_collector().get_completed();
    t0 = clock_type::now();
    s.mm->start_gc();
    while (s.mm->get_collector().get_completed() == before) sleep_ms(1);
    whole.push_back(seconds_since(t0));
    marking.push_back(double(n + 1) / (double(s.mm->get_collector().get_last_mark_us()) / 1e6));
    if (s.mm->get_cpid(opid[n]) == 0) {
      std::printf("gc_bench: a reachable object was swept\n");
      return 1;
    }
  }
  const double m = median(marking), b = median(baseline);
  std::printf("gc_bench: marked %.0f objects/s (goal 1000000), baseline reads %.0f objects/s, "
              "ratio %.2f; whole collection %.3f s (median of %d, checksum %llu)\n",
              m, b, m / b, median(whole), runs, static_cast<unsigned long long>(checksum % 10));
  return 0;
}
