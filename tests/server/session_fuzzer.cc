// libFuzzer target for a client session: the input is what a logged-in client sends (request
// headers, bodies and batches, well formed or not), delivered over an in-process connection
// to a storage server over the real managers. The session must end cleanly and the server
// must take the next client.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/server_fixture.h"

namespace {

using tarvo::dbs_request;
using tarvo::socket_t;

tarvo::testing::server_fixture* start_server() {
  // SERVERLINK_FUZZ_TRACE=1 keeps the server's messages, printed when an input fails.
  tarvo::set_trace_mask(std::getenv("SERVERLINK_FUZZ_TRACE") != nullptr ? tarvo::trace_class::all
                                                                      : tarvo::trace_class::none);
  tarvo::testing::server_options o;
  o.remote_connections = false;
  o.process_channel = true;
  auto* fx = new tarvo::testing::server_fixture(o);
  if (!fx->open()) std::abort();
  return fx;
}

// Object sizes asked for by cmd_alloc and cmd_bulk_alloc are cut to 64 KiB: placing objects of
// gigabytes is legitimate but slow and says nothing about request decoding. The walk follows
// the session's framing; bytes after a tail that runs past the end are left alone.
void limit_allocation_sizes(std::vector<uint8_t>& in) {
  auto be32 = [&](size_t at) {
    return uint32_t(in[at]) << 24 | uint32_t(in[at + 1]) << 16 | uint32_t(in[at + 2]) << 8 | in[at + 3];
  };
  auto cut = [&](size_t at) {
    if (be32(at) > 0xFFFF) in[at] = in[at + 1] = 0;
  };
  size_t pos = 0;
  while (pos + 16 <= in.size()) {
    const uint8_t cmd = in[pos];
    const uint16_t arg2 = uint16_t(in[pos + 2] << 8 | in[pos + 3]);
    const uint64_t arg4 = be32(pos + 4), arg8 = be32(pos + 8);
    uint64_t tail = 0;
    switch (cmd) {
      case tarvo::cmd_load: case tarvo::cmd_forget: case tarvo::cmd_throw:
      case tarvo::cmd_forget_sync: case tarvo::cmd_throw_sync: case tarvo::cmd_user_msg:
        tail = arg8 * 16;
        break;
      case tarvo::cmd_put_class: case tarvo::cmd_modify_class: case tarvo::cmd_modify_class_sync:
      case tarvo::cmd_transaction: case tarvo::cmd_subtransaction: case tarvo::cmd_del_user:
        tail = arg4;
        break;
      case tarvo::cmd_add_user:
        tail = arg4 + arg8;
        break;
      case tarvo::cmd_query:
        tail = arg2;
        break;
      case tarvo::cmd_alloc:
        cut(pos + 4);
        break;
      case tarvo::cmd_bulk_alloc: {
        tail = arg4 * ((in[pos + 1] & tarvo::bulk_alloc_flag_cluster) ? 10 : 6);
        for (uint64_t i = 0; i < arg4 && pos + 16 + 4 * i + 4 <= in.size(); i++) cut(pos + 16 + 4 * i);
        break;
      }
      default:
        break;
    }
    if (tail > in.size()) return;
    pos += 16 + tail;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static tarvo::testing::server_fixture* fx = start_server();
  std::vector<uint8_t> input(data, data + size);
  limit_allocation_sizes(input);
  // Objects allocated and never stored stay until a collection, which does not run here;
  // a storage that grew large is replaced so that allocations stay quick.
  if (fx->memory().get_used_extent() > (uint64_t(1) << 30)) {
    delete fx;
    fx = start_server();
  }
  std::unique_ptr<socket_t> s = socket_t::connect(fx->address(), tarvo::sck_auto, 1, 1, 5);
  if (!s->is_ok()) std::abort();
  // The session exists once the login is answered.
  dbs_request login;
  login.cmd = tarvo::cmd_login;
  login.arg4 = 4;
  uint8_t head[20];
  login.pack(head);
  std::memcpy(head + 16, "fuzz", 4);
  uint8_t answer[16];
  if (!s->write(head, sizeof head) || !s->read(answer, sizeof answer) ||
      answer[0] != tarvo::cmd_ok) {
    std::abort();
  }
  // Replies are read and dropped while the input goes out, so that neither side waits for
  // the other's buffer.
  std::thread drain([&] {
    uint8_t buffer[4096];
    while (s->read(buffer, 1, sizeof buffer, 10) > 0) {
    }
  });
  if (input.empty() || s->write(input.data(), input.size())) {
    dbs_request logout;
    logout.cmd = tarvo::cmd_logout;
    uint8_t tail[16];
    logout.pack(tail);
    (void)s->write(tail, sizeof tail);
  }
  // A well framed input ends with the logout; one that leaves a body or a batch unfinished
  // ends when the connection goes away.
  auto wait_for_end = [&](std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (fx->server().get_number_of_clients() != 0 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  wait_for_end(std::chrono::milliseconds(20));
  s->shutdown();
  drain.join();
  wait_for_end(std::chrono::seconds(60));
  if (fx->server().get_number_of_clients() != 0) {  // a session that never ended
    fx->server().show("clients");
    std::string text = fx->out().text();
    std::fprintf(stderr, "%s\nsession did not end\n", text.c_str());
    std::abort();
  }
  fx->out().clear();
  return 0;
}
