// libFuzzer target: whatever a broken or hostile peer leaves in the shared block (ring
// positions, waiting flags, event words, data), a bounded read on the same-host channel must
// return bytes or an error, never crash or read outside the block. One connected pair for the
// whole run; each input overwrites the receiving half and the events.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "support/local_socket.h"
#include "support/socket.h"

namespace {

struct channel_pair {
  std::unique_ptr<tarvo::socket_t> client, server;
  channel_pair() {
    std::string name = "fuzz-channel-" + std::to_string(getpid());
    auto listener = tarvo::socket_t::create_local(name);
    std::thread t([&] { server = listener->accept(); });
    client = tarvo::socket_t::connect(name, tarvo::sck_local, 5, 1);
    t.join();
    listener->close();  // the pair needs no name; nothing is left in /dev/shm
    if (!client->is_ok() || !server) abort();
  }
};

uint32_t take32(const uint8_t*& data, size_t& size) {
  uint32_t v = 0;
  size_t n = size < 4 ? size : 4;
  std::memcpy(&v, data, n);
  data += n;
  size -= n;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static channel_pair* p = new channel_pair;
  auto* block = static_cast<tarvo::local_socket*>(p->client.get())->shared_block();
  tarvo::local_channel_half& h = block->half[1];  // the client's receive half
  h.reader_waiting.store(take32(data, size));
  h.writer_waiting.store(take32(data, size));
  h.write_pos.store(take32(data, size));
  h.read_pos.store(take32(data, size));
  for (auto& e : block->control.events) e.store(take32(data, size));
  size_t n = size < sizeof h.data ? size : sizeof h.data;
  std::memcpy(h.data, data, n);

  char buf[9000];
  ptrdiff_t got = p->client->read(buf, 1, sizeof buf, 0);
  if (got > ptrdiff_t(sizeof buf)) abort();
  p->client->clear_error();
  h.write_pos.store(0);
  h.read_pos.store(0);
  return 0;
}
