// Drives the object manager with arbitrary sequences of what clients can ask for (locks with
// any mode and attributes, unlocks with any mode, loads, throws, forgets, allocations and
// commits of any class and contents), interleaved with collector phases and session ends.
// No sequence may reach an assertion. Single-threaded: lock requests that would wait are
// sent with no_wait.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "storage_fakes.h"
#include "test_client.h"
#include "txn/object_manager.h"

using namespace tarvo;
using tarvo::testing::fake_server;
using tarvo::testing::test_client;

namespace {

struct input {
  const uint8_t* p;
  size_t n;
  uint8_t byte() {
    if (n == 0) return 0;
    n -= 1;
    return *p++;
  }
  uint32_t opid() { return 0x10000 + (byte() & 7); }  // few objects, so that they collide
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fake_server server;
  // Stored versions made of references, so that commits compare old and new references.
  for (uint32_t o = 0x10000; o < 0x10008; o++) {
    uint8_t refs[18];
    for (int i = 0; i < 18; i++) refs[i] = uint8_t(o * 7 + i);
    server.memory.put(o, tarvo::testing::refs_class, sizeof refs, 0x1000 * (o - 0xFFFF));
    (void)server.pool.write(0x1000 * (o - 0xFFFF), refs, sizeof refs);
  }
  object_manager om(600);
  (void)om.open(&server);
  std::vector<std::unique_ptr<test_client>> clients;
  for (int i = 0; i < 3; i++) clients.push_back(std::make_unique<test_client>("c"));

  input in{data, size};
  while (in.n != 0) {
    const uint8_t op = in.byte();
    test_client* c = clients[(op >> 4) % clients.size()].get();
    const uint32_t opid = in.opid();
    switch (op & 0x0F) {
      case 0: {
        lock_mode prev;
        (void)om.lock_object(opid, lock_mode(in.byte()), in.byte() | lck_attr_no_wait, false,
                             prev, c);
        break;
      }
      case 1:
        om.unlock_object(opid, lock_mode(in.byte()), c);
        break;
      case 2:
        om.load_object(opid, in.byte(), c);
        om.release_object(opid);
        break;
      case 3:
        om.throw_object(opid, c);
        break;
      case 4:
        om.forget_object(opid, c);
        break;
      case 5:
        om.new_object(opid, c);
        break;
      case 6: {
        const uint16_t cpid = uint16_t(in.byte() % 12);  // includes unknown classes
        std::vector<uint8_t> body(in.byte() % 40);
        for (auto& b : body) b = in.byte();
        om.modify_object(opid);
        om.update_object(opid, cpid, 0x100000, uint32_t(body.size()), body.data(), c);
        om.release_object(opid);
        break;
      }
      case 7:
        om.scan_object(opid);
        om.release_object(opid);
        break;
      case 8:
        om.set_gc_active(in.byte() & 1);
        break;
      case 9:
        om.gc_phase(1 + (in.byte() & 1));
        break;
      case 10:
        om.release_client(c);
        break;
      case 11:
        (void)om.get_instance_state(opid, c);
        break;
      default:
        break;
    }
  }
  for (auto& c : clients) om.release_client(c.get());
  om.set_gc_active(false);
  return om.get_node_count() == 0 ? 0 : (__builtin_trap(), 0);
}
