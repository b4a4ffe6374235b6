// Feeds arbitrary transaction manager messages from arbitrary senders to the control blocks
// of server 1 of a database of four, which has commits of its own and another coordinator's
// in progress. No message may reach an assertion, and afterwards no block counts an answer
// twice or from a server that may not give it. Single-threaded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "protocol/dbs_request.h"
#include "support/console.h"
#include "testutil/power_loss_file.h"
#include "txn/global_transactions.h"
#include "txn/history_file.h"

using namespace tarvo;

namespace {

bool valid_answers(const global_transactions::block& b, uint16_t own) {
  for (size_t i = 0; i < b.answered.size(); i++) {
    uint16_t s = b.answered[i];
    for (size_t j = 0; j < i; j++) {
      if (b.answered[j] == s) return false;
    }
    bool participant = false;
    for (uint16_t p : b.participants) participant |= p == s;
    if (b.coordinator == own ? (!participant || s == own) : s != b.coordinator) return false;
  }
  return b.answered.size() <= b.expected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Reports about refused messages would flood the run's log.
  set_trace_mask(0);
  testing::power_loss_disk disk;
  auto f = disk.make_file("fuzz.his");
  history_file history(f.get());
  if (!history.open(false)) std::abort();
  size_t sent = 0;
  global_transactions gt(&history, [&](uint16_t, const dbs_request&) { sent++; });
  const uint16_t own = 1;
  gt.set_own_sid(own);
  std::vector<global_transactions::block*> blocks;
  for (int i = 0; i < 3; i++) {
    uint32_t tid = history.new_tid();
    if (i == 0) history.mark_committed(tid);
    blocks.push_back(gt.add(tid, own, {own, 2, 3}));
  }
  blocks.push_back(gt.add(7, 0, {0, own, 3}));
  // Each message: sender (1 byte), then the 16 wire bytes of the header.
  for (size_t at = 0; at + 17 <= size; at += 17) {
    dbs_request m = dbs_request::unpack(data + at + 1);
    m.cmd = cmd_tm_sync;
    gt.handle_message(uint16_t(data[at] & 7), m);
    if (data[at] & 0x80) gt.decide(blocks[data[at] % 3], data[at] & 0x40);
  }
  for (auto* b : blocks) {
    if (!valid_answers(*b, own)) std::abort();
    gt.remove(b);
  }
  history.close();
  return 0;
}
