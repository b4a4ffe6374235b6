// libFuzzer target for the HTTP response parsing: any bytes a server sends must be parsed
// without reading out of bounds, and the chunked decoder must make progress on every step.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "support/http_response.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  size_t header_end = 0, body_start = 0;
  if (!tarvo::http_find_header_end(bytes, size, header_end, body_start)) {
    header_end = size;
    body_start = size;
  } else if (header_end > body_start || body_start > size) {
    std::abort();
  }
  const std::string header = tarvo::http_header_text(bytes, header_end);
  (void)tarvo::http_status_code(header);
  (void)tarvo::http_is_plain_ok(header);
  static const char* const names[] = {"Content-Length", "Location", "Transfer-Encoding"};
  for (const char* name : names) {
    if (auto value = tarvo::http_header_field(header, name)) (void)tarvo::http_parse_length(*value);
  }

  // The rest is fed to the chunked decoder in pieces whose sizes come from the input itself.
  tarvo::http_chunked_decoder decoder;
  size_t pos = body_start;
  size_t body_bytes = 0;
  while (pos < size && decoder.state() == tarvo::http_chunked_decoder::status::more) {
    const size_t piece = 1 + static_cast<size_t>(data[pos]) % 7;
    const size_t n = piece < size - pos ? piece : size - pos;
    const auto step = decoder.next(bytes + pos, n);
    if (step.consumed > n) std::abort();
    if (step.consumed == 0 && step.state == tarvo::http_chunked_decoder::status::more) std::abort();
    if (step.body) body_bytes += step.consumed;
    pos += step.consumed;
  }
  return body_bytes > size ? 1 : 0;
}
