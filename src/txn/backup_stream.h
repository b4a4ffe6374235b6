// backup_stream: the file wrappers through which a backup stream is written and read, so that
// every section writer and reader counts and digests the bytes it moves, and the helpers that
// close a stream with its end record and check one. Each object belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/backup_end_record.h"
#include "support/file.h"
#include "support/sequential_file.h"

namespace tarvo {

class ctr_log_cipher;

// Sequential writes go into the digest and, gathered into large writes, to the target;
// nothing else is offered. A failed write of the target shows at the write (or flush, or
// finish) that sends the gathered bytes.
class backup_stream_writer final : public sequential_file {
 public:
  static constexpr size_t gather_size = 1 << 20;

  // `target` is opened and closed by the caller and outlives the writer.
  explicit backup_stream_writer(file* target) : target_(target) { gathered_.reserve(gather_size); }

  char* get_error_text(int code, char* buffer, size_t size) const override {
    return target_->get_error_text(code, buffer, size);
  }
  int write(const void* buffer, size_t size) override;
  int get_position(uint64_t& position) override {
    position = length_;
    return ok;
  }
  // Sends the gathered bytes and flushes the target.
  int flush() override;
  const char* get_name() const override { return target_->get_name(); }
  int get_size(uint64_t& size) override {
    size = length_;
    return ok;
  }

  // Writes the end record (length and digest of everything written so far) and sends
  // everything gathered.
  [[nodiscard]] int finish();
  uint64_t length() const { return length_; }

 private:
  int send_gathered();

  file* target_;
  std::vector<uint8_t> gathered_;
  sha256 digest_;
  uint64_t length_ = 0;
};

// Sequential reads from the source, digested once each. A reader may step back by up to
// `look_back` bytes (set_position) and read them again, as the credentials section's probe
// does on a stream that cannot seek.
class backup_stream_reader final : public sequential_file {
 public:
  static constexpr size_t look_back = 64;

  explicit backup_stream_reader(file* source) : source_(source) {}

  char* get_error_text(int code, char* buffer, size_t size) const override;
  int read(void* buffer, size_t size) override;
  // Only back to a position among the last `look_back` bytes read, or forward to the
  // furthest position read.
  int set_position(uint64_t position) override;
  int get_position(uint64_t& position) override {
    position = position_;
    return ok;
  }
  const char* get_name() const override { return source_->get_name(); }

  // Remembers the digest of every byte before the current position (which must be the
  // furthest read), for the end record that may start here.
  void mark();
  // Whether `record` matches the bytes before the last mark.
  bool matches_mark(const backup_end_record& record) const;

 private:
  file* source_;
  sha256 digest_, marked_digest_;
  uint64_t marked_at_ = 0;
  uint64_t position_ = 0;    // logical position
  uint64_t read_end_ = 0;    // bytes taken from the source
  std::vector<uint8_t> back_;  // the last bytes taken, ending at read_end_
  int own_error_ = ok;       // a refused set_position
};

// Checks a stored stream of `size` bytes before anything is restored from it: its last bytes
// must be an end record whose length and digest match the rest. Leaves the position
// undefined. False, with the reason in `why`, otherwise.
[[nodiscard]] bool verify_backup_file(file& f, uint64_t size, std::string& why);

// Copies the log section that `in` is positioned at (a log header, records, then the end
// record) into `log`, which is open for writing at its start, and checks the end record
// against what `in` read. The bytes are copied as they are; with `cipher` the records are
// enciphered by it and only their headers are deciphered to walk them. False, with the
// reason in `why`, when the section is damaged, the end record is missing or does not match,
// bytes follow it, or a transfer fails.
[[nodiscard]] bool copy_log_section(backup_stream_reader& in, file& log, std::string& why,
                                    const ctr_log_cipher* cipher = nullptr);

}  // namespace tarvo
