// Central-directory walk of a ZIP archive. Stateless: safe from any thread.
#include "zip_archive.h"

namespace tarvo::classweave {
namespace {
// Finds the end record in the last 22 bytes, walks the central directory it describes and hands
// each non-empty entry to a callback. The directory gives sizes and method, while the local header
// it points to is needed to locate the data. Entries point into the caller's buffer, so they are
// usable only while it lives unchanged.
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
}  // namespace

bool read_zip(const std::vector<uint8_t>& f, const std::function<void(const zip_entry&)>& visit) {
  const size_t size = f.size();
  if (size < 22) return false;
  const uint8_t* end_record = f.data() + size - 22;
  // An archive comment would move the end record; it is not looked for.
  if (le32(end_record) != 0x06054b50) return false;
  uint16_t entries = le16(end_record + 10);
  uint32_t dir_size = le32(end_record + 12);
  size_t dir_end = size - 22;
  if (dir_size > dir_end) return false;
  // The directory is taken to end right where the end record begins, so its start follows from its
  // size.
  size_t pos = dir_end - dir_size;
  for (uint16_t i = 0; i < entries; ++i) {
    if (pos + 46 > dir_end) return false;
    const uint8_t* e = f.data() + pos;
    uint16_t method = le16(e + 10);
    uint32_t compressed = le32(e + 20);
    uint32_t uncompressed = le32(e + 24);
    uint16_t name_len = le16(e + 28), extra_len = le16(e + 30), comment_len = le16(e + 32);
    if (pos + 46 + name_len > dir_end) return false;
    uint32_t local = le32(e + 42);
    if (size_t(local) + 30 > size) return false;
    const uint8_t* l = f.data() + local;
    if (l[1] != 0x4B || l[2] != 0x03 || l[3] != 0x04) return false;
    // The local header has its own name and extra lengths, which can differ from the directory's.
    size_t data = size_t(local) + 30 + le16(l + 26) + le16(l + 28);
    if (uncompressed != 0) {
      size_t stored = method == 0 ? uncompressed : compressed;
      // Testing data > size first keeps size - data from wrapping around.
      if (data > size || stored > size - data) return false;
      zip_entry z;
      z.name = std::string_view(reinterpret_cast<const char*>(e + 46), name_len);
      z.method = method;
      z.data = f.data() + data;
      z.size = stored;
      visit(z);
    }
    pos += 46 + size_t(name_len) + extra_len + comment_len;
  }
  return true;
}

}  // namespace tarvo::classweave
