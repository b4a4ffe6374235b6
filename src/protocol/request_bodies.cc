// Small request bodies. No shared state.
#include "protocol/request_bodies.h"

#include <cstring>

#include "protocol/byte_order.h"

namespace tarvo {

// Converts small request bodies between wire bytes and vectors or strings. The decoders clear
// their outputs first, then compare the byte count with what the header or the element size
// demands, and only then read, so the loops need no bounds checks of their own. The login/password
// decoder is two runs of the single-text decoder over adjacent ranges.
protocol_status decode_bulk_alloc(const dbs_request& h, const uint8_t* body, size_t length,
                                  bulk_alloc_body& out) {
  out = bulk_alloc_body{};
  const bool cluster = (h.arg1 & bulk_alloc_flag_cluster) != 0;
  // Computed in 64 bits so that a large arg4 cannot wrap. Three entries with the cluster flag need
  // 3 * 10 = 30 bytes: 12 of sizes, 12 of opids and 6 of cpids.
  const uint64_t need = uint64_t(h.arg4) * (cluster ? 10 : 6);
  if (length < need) return ps_truncated;
  if (length > need) return ps_trailing_bytes;
  const size_t n = h.arg4;
  const uint8_t* p = body;
  out.sizes.resize(n);
  for (size_t i = 0; i < n; i++, p += 4) out.sizes[i] = get_be32(p);
  if (cluster) {
    out.cluster_with.resize(n);
    for (size_t i = 0; i < n; i++, p += 4) out.cluster_with[i] = get_be32(p);
  }
  out.cpids.resize(n);
  for (size_t i = 0; i < n; i++, p += 2) out.cpids[i] = get_be16(p);
  return ps_ok;
}

void encode_bulk_alloc(const bulk_alloc_body& in, uint32_t wanted, dbs_request& h,
                       std::vector<uint8_t>& body) {
  const size_t n = in.sizes.size();
  // The flag follows from the vector, so header and body agree on whether the middle section
  // exists.
  const bool cluster = !in.cluster_with.empty();
  h = dbs_request{};
  h.cmd = cmd_bulk_alloc;
  h.arg1 = cluster ? bulk_alloc_flag_cluster : 0;
  h.arg4 = uint32_t(n);
  h.arg8 = wanted;
  body.assign(n * (cluster ? 10 : 6), 0);
  uint8_t* p = body.data();
  for (size_t i = 0; i < n; i++, p += 4) put_be32(p, in.sizes[i]);
  if (cluster) {
    for (size_t i = 0; i < n; i++, p += 4) put_be32(p, in.cluster_with[i]);
  }
  for (size_t i = 0; i < n; i++, p += 2) put_be16(p, in.cpids[i]);
}

protocol_status decode_u32_list(const uint8_t* body, size_t length, std::vector<uint32_t>& out) {
  out.clear();
  if (length % 4 != 0) return ps_bad_count;
  out.resize(length / 4);
  for (size_t i = 0; i < out.size(); i++) out[i] = get_be32(body + 4 * i);
  return ps_ok;
}

std::vector<uint8_t> encode_u32_list(const std::vector<uint32_t>& values) {
  std::vector<uint8_t> out(values.size() * 4);
  for (size_t i = 0; i < values.size(); i++) put_be32(out.data() + 4 * i, values[i]);
  return out;
}

protocol_status decode_terminated_text(const uint8_t* body, size_t length, std::string& out) {
  out.clear();
  // Also keeps length - 1 below from wrapping.
  if (length == 0) return ps_truncated;
  const void* zero = std::memchr(body, 0, length);
  // memchr finds the first zero, so one comparison refuses both a missing zero (null) and an early
  // one. "ab" plus its zero has length 3 and passes; a lone zero byte gives an empty text.
  if (zero != body + length - 1) return ps_not_terminated;
  out.assign(reinterpret_cast<const char*>(body), length - 1);
  return ps_ok;
}

protocol_status decode_add_user(const dbs_request& h, const uint8_t* body, size_t length,
                                std::string& login, std::string& password) {
  login.clear();
  password.clear();
  const uint64_t need = uint64_t(h.arg4) + h.arg8;
  if (length < need) return ps_truncated;
  if (length > need) return ps_trailing_bytes;
  protocol_status s = decode_terminated_text(body, h.arg4, login);
  if (s != ps_ok) return s;
  // login is already filled if the password turns out to be malformed.
  return decode_terminated_text(body + h.arg4, h.arg8, password);
}

}  // namespace tarvo
