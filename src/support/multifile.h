// multifile: a file whose content is spread over several os_file segments laid end to end,
// described by a segment descriptor text file (".mfd"; format in docs/formats/multifile.md).
// Positioned transfers take no lock and run in parallel as the segments allow; the sequential
// position is guarded by the object's mutex; open, close and set_size must not race with
// transfers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/file.h"
#include "support/os_file.h"
#include "support/sync.h"

namespace tarvo {

class multifile : public file {
 public:
  // The segment descriptor is missing, unreadable or malformed.
  static constexpr int bad_descriptor = -4;

  struct segment {
    std::string name;
    uint64_t size;  // declared size in bytes (MiB figure * 1048576)
  };

  // Keeps a copy of the descriptor's name; segments exist only after a successful open.
  explicit multifile(const char* descriptor_name);
  // A file over a ready segment list (serves clone). REQUIRES: !segments.empty().
  explicit multifile(std::vector<segment> segments);
  ~multifile() override;

  // The first segment's text for code; bad_descriptor has its own text.
  char* get_error_text(int code, char* buffer, size_t buffer_size) const override;
  [[nodiscard]] int read(void* buffer, size_t size) override;
  [[nodiscard]] int read(uint64_t position, void* buffer, size_t size) override;
  [[nodiscard]] int write(const void* buffer, size_t size) override;
  [[nodiscard]] int write(uint64_t position, const void* buffer, size_t size) override;
  [[nodiscard]] int set_position(uint64_t position) override;
  [[nodiscard]] int get_position(uint64_t& position) override;
  [[nodiscard]] int flush() override;
  // Reads the descriptor (when built from one), then opens every segment with the same mode
  // and flags; when segment i fails, segments i-1..0 are closed again and its error returned.
  [[nodiscard]] int open(int access_mode, int open_flags) override;
  // Closes every segment; a file built from a descriptor then forgets its segments.
  [[nodiscard]] int close() override;
  // Removes every segment file.
  [[nodiscard]] int remove() override;
  // The first segment's name (null before the segments are known).
  const char* get_name() const override;
  // A multi-segment file cannot be renamed: gives each segment its own name again (which
  // closes the segments) and returns the first error.
  [[nodiscard]] int set_name(const char* new_name) override;
  // The last segment's real size plus the declared sizes of the front segments.
  [[nodiscard]] int get_size(uint64_t& size) override;
  // Sizes within the front segments change nothing (ok); otherwise the last segment is set
  // to size minus the front segments' sizes.
  [[nodiscard]] int set_size(uint64_t size) override;
  // A new, unopened multifile over the same segment list, without descriptor name.
  std::unique_ptr<file> clone() const override;
  void dump() override;

  // Parses descriptor text. Returns ok or bad_descriptor.
  [[nodiscard]] static int parse_descriptor(const std::string& text, std::vector<segment>& out);

  size_t segment_count() const { return segments_.size(); }
  const std::vector<segment>& segments() const { return segments_; }
  uint64_t total_size() const { return total_; }

 private:
  int read_descriptor();
  template <class Op>
  int transfer(uint64_t position, size_t size, Op op);

  int access_mode_ = fa_read;
  std::vector<segment> segments_;
  std::vector<std::unique_ptr<os_file>> files_;
  mutex position_lock_;
  uint64_t total_ = 0;
  uint64_t position_ = 0;  // guarded by position_lock_
  std::string descriptor_name_;
  bool has_descriptor_ = false;
};

}  // namespace tarvo
