// libFuzzer target: collection messages from arbitrary bytes, delivered to the collector of a
// participant (storage 1 of 3) as its links would: each record is a sender byte, a sub-command
// byte, a 32-bit value and up to 64 bytes of body. Nothing may crash or assert, the storage
// stays consistent, and the root's object is never swept, whatever order the messages come in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "descriptor_builder.h"
#include "test_storage.h"

namespace {

using namespace tarvo;
using namespace tarvo::memmgr_test;

struct participant {
  participant() {
    s.storage_id = 1;
    s.n_servers = 3;
    s.open_or_throw();
    const cpid_t holder = s.classes->put_class(make_descriptor("Holder", 18, 0, 3, 0), &c);
    kept = s.mm->alloc(holder, 18, 0, 0, &c);
    for (opid_t o : {ROOT_OPID, kept}) {
      std::uint8_t body[18] = {0, 1};  // root -> kept, kept -> a remote object
      const opid_t to = o == ROOT_OPID ? kept : 70000;
      if (o != ROOT_OPID) body[1] = 0;
      for (int b = 0; b < 4; b++) body[2 + b] = std::uint8_t(to >> (24 - 8 * b));
      std::uint64_t pos = 0;
      if (!s.mm->realloc(pos, 0, 18, nullptr) || !s.pool->write(pos, body, sizeof body) ||
          !s.mm->set_entry(o, holder, 18, pos)) {
        std::abort();
      }
    }
  }
  test_storage s;
  storage_client c{1};
  opid_t kept = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static capture_console quiet;
  static participant* p = new participant();
  std::size_t at = 0;
  while (at + 7 <= size) {
    dbs_request h;
    h.cmd = cmd_gc_sync;
    const auto from = static_cast<std::uint16_t>(data[at] % 4);
    h.arg1 = data[at + 1] % 12;
    h.arg4 = (std::uint32_t{data[at + 2]} << 24) | (std::uint32_t{data[at + 3]} << 16) |
             (std::uint32_t{data[at + 4]} << 8) | data[at + 5];
    std::size_t length = data[at + 6] % 65;
    at += 7;
    if (length > size - at) length = size - at;
    p->s.mm->receive_gc_message(from, h, data + at, length);
    at += length;
  }
  // Whatever state the messages left, a collection can be ended, and it kept the root's
  // object.
  p->s.mm->abort_gc(true);
  {
    std::lock_guard<std::mutex> g(p->s.m);
    p->s.sent.clear();
  }
  if (p->s.mm->get_cpid(p->kept) == 0 || !p->s.mm->check()) std::abort();
  return 0;
}
