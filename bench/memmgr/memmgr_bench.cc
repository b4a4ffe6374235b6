// Allocation throughput of the memory manager (64-byte objects, one thread) with the fill
// factor of the data file it leaves, against two baselines measured in the same run: malloc
// of the same sizes and a plain bump allocator that writes the same 12-byte index entries.
// Prints objects/s, the ratios and the fill factors; median of several runs.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "storage/file_memory_manager.h"
#include "storage/gc_memory_manager.h"
#include "storage/object_index.h"
#include "storage/page_pool_manager.h"
#include "storage/storage_client.h"
#include "storage/storage_host.h"
#include "support/console.h"
#include "support/mmap_file.h"
#include "support/os_file.h"

namespace tarvo {
namespace {

constexpr std::uint32_t object_size = 64;
constexpr int n_objects = 1000000;
constexpr int n_runs = 5;

class bench_host : public storage_host {
 public:
  explicit bench_host(pool_manager* pool) : pool_(pool) {}
  std::uint16_t get_storage_id() override { return 0; }
  int get_number_of_servers() override { return 1; }
  pool_manager* get_pool_manager() override { return pool_; }
  memory_manager* get_memory_manager() override { return nullptr; }
  class_manager* get_class_manager() override { return nullptr; }
  local_commit* get_local_commit() override { return nullptr; }
  std::uint32_t get_min_client_number() override { return 0; }
  void new_object(storage_client*, std::uint32_t) override {}
  void remove_external_blob(std::uint32_t) override {}

 private:
  pool_manager* pool_;
};

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct mm_result {
  double fresh_rate;   // objects/s into an empty storage
  double fresh_fill;   // used bytes / used extent
  double reuse_rate;   // objects/s refilling the holes left by freeing every other object
  double reuse_fill;
};

mm_result run_memory_manager(const std::string& dir) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  os_file data((dir + "/b.odb").c_str());
  mmap_file index((dir + "/b.idx").c_str(), 0);
  mmap_file map((dir + "/b.map").c_str(), 65536);
  page_pool_manager pool(&data, 256, 4096);
  // No collector: measure the allocator alone.
  gc_memory_manager mm(&index, &map, true, 60, 0);
  bench_host host(&pool);
  if (!pool.open() || !mm.open(&host, nullptr)) {
    std::fprintf(stderr, "cannot open the benchmark storage in %s\n", dir.c_str());
    std::exit(1);
  }
  mm.initialize();
  storage_client client(1);
  std::vector<opid_t> opids(n_objects);
  mm_result r{};

  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n_objects; i++) opids[i] = mm.alloc(2, object_size, 0, 0, &client);
  r.fresh_rate = n_objects / seconds_since(t0);
  r.fresh_fill = double(mm.get_used_space()) / double(mm.get_used_extent());

  for (int i = 0; i < n_objects; i += 2) mm.free(opids[i]);
  mm.get_file_memory_manager()->rewind_cursor();  // as the sweep does after freeing
  const std::uint64_t live = std::uint64_t{n_objects / 2} * object_size;
  t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n_objects; i += 2) opids[i] = mm.alloc(2, object_size, 0, 0, &client);
  r.reuse_rate = (n_objects / 2) / seconds_since(t0);
  r.reuse_fill = double(live + std::uint64_t{n_objects / 2} * object_size) /
                 double(mm.get_used_extent());
  mm.close();
  pool.close();
  return r;
}

double run_malloc() {
  std::vector<void*> p(n_objects);
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n_objects; i++) {
    p[i] = std::malloc(object_size);
    std::memset(p[i], 0, 1);  // keep the allocation observable
  }
  const double rate = n_objects / seconds_since(t0);
  for (void* q : p) std::free(q);
  return rate;
}

// The least an allocator over the same files must do: hand out the next opid and the next
// quantum-aligned position, and write the index entry into the mapped index.
double run_bump(const std::string& dir) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  mmap_file index((dir + "/bump.idx").c_str(), 0);
  if (index.open(file::fa_readwrite, file::fo_create | file::fo_random) != file::ok ||
      index.set_size(std::uint64_t{ROOT_OPID + n_objects + 1} * 12) != file::ok) {
    std::fprintf(stderr, "cannot open the bump index\n");
    std::exit(1);
  }
  auto* entries = reinterpret_cast<index_entry*>(index.get_base());
  std::uint64_t pos = 0;
  opid_t next = ROOT_OPID + 1;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n_objects; i++) {
    entries[next++].set(2, pos, object_size);
    pos += (object_size + 31) / 32 * 32;
  }
  const double rate = n_objects / seconds_since(t0);
  (void)index.close();
  return rate;
}

}  // namespace
}  // namespace tarvo

int main() {
  using namespace tarvo;
  const char* base = getenv("TMPDIR");
  const std::string dir = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                          "/tarvo_memmgr_bench_" + std::to_string(getpid());
  std::vector<double> mm_fresh, mm_reuse, fill_fresh, fill_reuse, mal, bump;
  for (int run = 0; run < n_runs; run++) {
    const mm_result r = run_memory_manager(dir);
    mm_fresh.push_back(r.fresh_rate);
    mm_reuse.push_back(r.reuse_rate);
    fill_fresh.push_back(r.fresh_fill);
    fill_reuse.push_back(r.reuse_fill);
    mal.push_back(run_malloc());
    bump.push_back(run_bump(dir));
  }
  std::filesystem::remove_all(dir);
  const double f = median(mm_fresh), u = median(mm_reuse), m = median(mal), b = median(bump);
  std::printf("memory manager allocation, %d objects of %u bytes, median of %d runs\n", n_objects,
              object_size, n_runs);
  std::printf("  gc_memory_manager, empty storage : %12.0f objects/s, fill factor %.3f\n", f,
              median(fill_fresh));
  std::printf("  gc_memory_manager, refill holes  : %12.0f objects/s, fill factor %.3f\n", u,
              median(fill_reuse));
  std::printf("  baseline malloc                  : %12.0f objects/s\n", m);
  std::printf("  baseline bump allocator + index  : %12.0f objects/s, fill factor %.3f\n", b,
              double(object_size) / double((object_size + 31) / 32 * 32));
  std::printf("  ratio memory manager / malloc    : %.3f\n", f / m);
  std::printf("  ratio memory manager / bump      : %.3f\n", f / b);
  std::printf("  ratio reuse / bump               : %.3f\n", u / b);
  return 0;
}
