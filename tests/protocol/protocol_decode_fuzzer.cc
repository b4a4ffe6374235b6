// Feeds arbitrary bytes to every decoder of data that arrives from a peer: the header and its
// announced tail, batches, object records, transaction bodies and the small request bodies.
// Every input must be either decoded or refused with a status, never crash or over-read.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/dbs_request.h"
#include "protocol/object_record.h"
#include "protocol/request_bodies.h"
#include "protocol/transaction_body.h"

using namespace tarvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < dbs_request::wire_size) return 0;
  dbs_request h = dbs_request::unpack(data);
  const uint8_t* rest = data + dbs_request::wire_size;
  const size_t rest_size = size - dbs_request::wire_size;

  size_t tail = 0;
  const wire_limits limits{1 << 16, 1 << 12};
  if (tail_length(h, limits, tail) != ps_ok || tail > rest_size) return 0;

  std::vector<dbs_request> batch;
  (void)decode_batch(h, rest, tail, limits.max_batch, batch);

  std::vector<object_record_view> records;
  if (decode_object_records(rest, tail, records) == ps_ok) {
    for (const auto& r : records) {
      // Touch every data byte so that a bad pointer or size shows under the sanitizers.
      volatile uint8_t sink = 0;
      for (uint32_t i = 0; i < r.header.size; i++) sink = sink ^ r.data[i];
      (void)sink;
    }
  }

  transaction_body_view txn;
  (void)parse_transaction_body(rest, tail, h.arg1, txn);

  bulk_alloc_body bulk;
  (void)decode_bulk_alloc(h, rest, tail, bulk);
  std::vector<uint32_t> opids;
  (void)decode_u32_list(rest, tail, opids);
  std::string login, password;
  (void)decode_add_user(h, rest, tail, login, password);
  return 0;
}
