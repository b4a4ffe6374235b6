// The process that the kill-and-recover test kills: opens the storage in the given folder
// (recovering it), prints "ready", then commits the crash workload from several threads
// with a write-through log until it is killed. Every acknowledged version is appended to the
// thread's ack file only after its commit returned.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "protocol/transaction_body.h"
#include "support/console.h"
#include "testutil/class_builder.h"
#include "txn/assembled_storage.h"
#include "txn/crash_workload.h"

using namespace tarvo;
using namespace tarvo::testing;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: log_crash_worker FOLDER\n");
    return 2;
  }
  const std::string folder = argv[1];
  set_trace_mask(trace_class::error);
  log_transaction_manager::parameters params;  // write-through log
  assembled_storage storage(storage_files{folder}, params);
  if (!storage.open_storage()) return 3;

  const dbs_class_descriptor desc = testutil::named_class(crash_workload::class_name);
  test_client setup_client("setup", 1);
  const cpid_t cpid = storage.classes().put_class(desc, &setup_client);
  if (cpid < 2) return 4;
  std::printf("ready\n");
  std::fflush(stdout);

  std::vector<std::thread> workers;
  for (int t = 0; t < crash_workload::threads; t++) {
    workers.emplace_back([&, t] {
      test_client client("worker" + std::to_string(t), uint32_t(t + 2));
      storage.add_client(&client);
      std::vector<uint32_t> opids = crash_workload::read_setup(folder, t);
      uint32_t version = uint32_t(crash_workload::last_ack(folder, t) + 1);
      if (opids.empty()) {
        for (int i = 0; i < crash_workload::objects_per_thread; i++) {
          opids.push_back(storage.memory().alloc(cpid, 16, 0, 0, &client));
        }
        version = 0;
      }
      std::ofstream acks(crash_workload::ack_file(folder, t), std::ios::app);
      for (;; version++) {
        std::vector<uint8_t> body;
        for (uint32_t opid : opids) {
          append_record(body, trf_modified, opid, cpid, crash_workload::version_bytes(opid, version));
        }
        if (!storage.commit(body, &client)) std::_Exit(5);
        if (version == 0 && crash_workload::read_setup(folder, t).empty()) {
          std::string tmp = crash_workload::setup_file(folder, t) + ".tmp";
          {
            std::ofstream setup(tmp, std::ios::trunc);
            for (uint32_t opid : opids) setup << opid << "\n";
          }
          std::rename(tmp.c_str(), crash_workload::setup_file(folder, t).c_str());
        }
        acks << version << "\n" << std::flush;
      }
    });
  }
  for (auto& w : workers) w.join();
  return 0;
}
