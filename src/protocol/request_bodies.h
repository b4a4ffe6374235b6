// Bodies of the smaller requests whose layout is fixed by their header: bulk allocation, opid
// lists, the zero-terminated login/password pair and plain texts. Every decoder checks the
// byte count against the header before it reads. Pure functions: safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/dbs_request.h"

namespace tarvo {

// cmd_bulk_alloc: arg4 sizes (u32), then with bulk_alloc_flag_cluster in arg1 arg4 opids to
// cluster with (u32), then arg4 cpids (u16); arg8 is the number of new opids wanted.
struct bulk_alloc_body {
  std::vector<uint32_t> sizes;
  std::vector<uint32_t> cluster_with;  // empty without bulk_alloc_flag_cluster
  std::vector<uint16_t> cpids;
};

// Errors: ps_truncated / ps_trailing_bytes when length differs from what arg4 and the flag
// announce.
[[nodiscard]] protocol_status decode_bulk_alloc(const dbs_request& h, const uint8_t* body,
                                                size_t length, bulk_alloc_body& out);
// Builds header and body; REQUIRES cluster_with empty or of the same length as sizes and
// cpids.size() == sizes.size().
void encode_bulk_alloc(const bulk_alloc_body& in, uint32_t wanted, dbs_request& h,
                       std::vector<uint8_t>& body);

// A list of u32 values (cmd_opids bodies, gcc_refs, gcc_finish). ps_bad_count when length is
// not a multiple of 4.
[[nodiscard]] protocol_status decode_u32_list(const uint8_t* body, size_t length,
                                              std::vector<uint32_t>& out);
[[nodiscard]] std::vector<uint8_t> encode_u32_list(const std::vector<uint32_t>& values);

// One zero-terminated text of exactly length bytes (cmd_del_user): the zero must be the last
// byte and the only one. Errors: ps_truncated for an empty body, ps_not_terminated otherwise.
[[nodiscard]] protocol_status decode_terminated_text(const uint8_t* body, size_t length,
                                                     std::string& out);

// cmd_add_user: login (arg4 bytes with its zero) then password (arg8 bytes with its zero).
[[nodiscard]] protocol_status decode_add_user(const dbs_request& h, const uint8_t* body,
                                              size_t length, std::string& login,
                                              std::string& password);

}  // namespace tarvo
