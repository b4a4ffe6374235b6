// External BLOB body files (in progress). Stateless; see the header.
#include "storage/external_blob.h"

#include <cstdio>

namespace tarvo {

std::string external_blob_file_name(const char* directory, uint32_t opid) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "%x.blob", opid);
  return std::string(directory ? directory : "") + hex;
}
bool write_external_blob(const char*, uint32_t, const void*, size_t) { return false; }
bool read_external_blob(const char*, uint32_t, void*, size_t) { return false; }
bool delete_external_blob(const char*, uint32_t) { return false; }

}  // namespace tarvo
