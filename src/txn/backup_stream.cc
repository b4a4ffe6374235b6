// backup_stream: digesting wrappers, the end record and the log section copy of a restore.
#include "txn/backup_stream.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "support/ctr_cipher_file.h"
#include "txn/transaction_log_format.h"

namespace tarvo {

namespace {

// Payload buffer of copy_log_section; a larger record passes through in pieces, so memory use does
// not grow with record size.
constexpr size_t copy_chunk = 16 * 1024;

// The conversion to std::string copies the text before the local buffer goes out of scope.
std::string text_of(const file& f, int rc) {
  char buffer[256];
  return f.get_error_text(rc, buffer, sizeof buffer);
}

}  // namespace

int backup_stream_writer::send_gathered() {
  if (gathered_.empty()) return ok;
  const int rc = target_->write(gathered_.data(), gathered_.size());
  // Emptied whether or not the write succeeded, so a failed batch is not sent again by a later
  // call.
  gathered_.clear();
  return rc;
}

int backup_stream_writer::write(const void* buffer, size_t size) {
  digest_.update(buffer, size);
  length_ += size;
  const uint8_t* p = static_cast<const uint8_t*>(buffer);
  // Gathered bytes must leave first to keep stream order. With 1,000,000 bytes gathered, a write
  // of 100,000 would pass 1,048,576, so the old bytes are sent and the new ones gathered; a write
  // of gather_size or more goes straight to the target.
  if (gathered_.size() + size > gather_size) {
    int rc = send_gathered();
    if (rc != ok) return rc;
    if (size >= gather_size) return target_->write(p, size);
  }
  gathered_.insert(gathered_.end(), p, p + size);
  return ok;
}

int backup_stream_writer::flush() {
  const int rc = send_gathered();
  return rc != ok ? rc : target_->flush();
}

// The record is appended to gathered_ directly, not through write(), so that neither its length
// nor its digest covers the record itself. The target is not flushed here.
int backup_stream_writer::finish() {
  backup_end_record record;
  record.stream_length = length_;
  digest_.digest(record.digest);
  uint8_t bytes[backup_end_record_size];
  record.pack(bytes);
  gathered_.insert(gathered_.end(), bytes, bytes + sizeof bytes);
  return send_gathered();
}

char* backup_stream_reader::get_error_text(int code, char* buffer, size_t size) const {
  if (own_error_ != ok && code == own_error_) {
    std::snprintf(buffer, size, "%s", "position outside the stream's look-back window");
    return buffer;
  }
  return source_->get_error_text(code, buffer, size);
}

// Serves bytes already taken from back_ first, then the rest from the source. With read_end_ 100
// and position_ 90, a read of 25 takes 10 bytes from back_ and 15 from the source, leaving both
// positions at 115. Only those 15 enter the digest.
int backup_stream_reader::read(void* buffer, size_t size) {
  uint8_t* out = static_cast<uint8_t*>(buffer);
  if (position_ < read_end_) {
    const size_t buffered = size_t(read_end_ - position_);
    const size_t n = std::min(buffered, size);
    const uint8_t* from = back_.data() + (back_.size() - buffered);
    std::memcpy(out, from, n);
    out += n;
    size -= n;
    position_ += n;
    if (size == 0) return ok;
  }
  int rc = source_->read(out, size);
  if (rc != ok) return rc;
  digest_.update(out, size);
  position_ += size;
  read_end_ += size;
  const size_t keep = std::min(size, look_back);
  // Drops just enough old bytes to stay within look_back: with 64 held, a read of 24 erases the
  // oldest 24, and a read of 200 replaces all 64.
  if (back_.size() + keep > look_back) {
    back_.erase(back_.begin(), back_.begin() + ptrdiff_t(back_.size() + keep - look_back));
  }
  back_.insert(back_.end(), out + size - keep, out + size);
  return ok;
}

int backup_stream_reader::set_position(uint64_t position) {
  // The first test keeps the unsigned subtraction from wrapping. With 100 bytes read and 64 held,
  // positions 36 to 100 are accepted.
  if (position > read_end_ || read_end_ - position > back_.size()) {
    own_error_ = not_opened;
    return not_opened;
  }
  position_ = position;
  return ok;
}

void backup_stream_reader::mark() {
  marked_digest_ = digest_;
  marked_at_ = read_end_;
}

bool backup_stream_reader::matches_mark(const backup_end_record& record) const {
  uint8_t digest[sha256_size];
  marked_digest_.digest(digest);
  return record.stream_length == marked_at_ && std::memcmp(digest, record.digest, sha256_size) == 0;
}

bool verify_backup_file(file& f, uint64_t size, std::string& why) {
  if (size < backup_end_record_size) {
    why = "the stream is too short to hold an end record";
    return false;
  }
  uint8_t tail[backup_end_record_size];
  int rc = f.read(size - backup_end_record_size, tail, sizeof tail);
  if (rc != file::ok) {
    why = "cannot read its end: " + text_of(f, rc);
    return false;
  }
  backup_end_record record;
  // The size check above keeps this subtraction from wrapping.
  if (!record.unpack(tail) || record.stream_length != size - backup_end_record_size) {
    why = "it has no end record (incomplete stream)";
    return false;
  }
  // The digest loop reads sequentially and must start at the first byte.
  rc = f.set_position(0);
  if (rc != file::ok) {
    why = "cannot read it: " + text_of(f, rc);
    return false;
  }
  sha256 digest;
  std::vector<uint8_t> chunk(1 << 20);
  for (uint64_t done = 0; done < record.stream_length;) {
    // The minimum is taken in 64 bits before narrowing, so a long remainder is not truncated.
    const size_t n = size_t(std::min<uint64_t>(chunk.size(), record.stream_length - done));
    rc = f.read(chunk.data(), n);
    if (rc != file::ok) {
      why = "cannot read it: " + text_of(f, rc);
      return false;
    }
    digest.update(chunk.data(), n);
    done += n;
  }
  uint8_t computed[sha256_size];
  digest.digest(computed);
  if (std::memcmp(computed, record.digest, sha256_size) != 0) {
    why = "its digest does not match its contents (damaged stream)";
    return false;
  }
  return true;
}

bool copy_log_section(backup_stream_reader& in, file& log, std::string& why,
                      const ctr_log_cipher* cipher) {
  auto read_failed = [&](int rc) {
    why = rc == file::end_of_file ? std::string("the stream ends before its end record (incomplete stream)")
                                  : "read failed: " + text_of(in, rc);
    return false;
  };
  auto write_failed = [&](int rc) {
    why = "writing the log file failed: " + text_of(log, rc);
    return false;
  };
  uint8_t head[log_header_size];
  int rc = in.read(head, sizeof head);
  if (rc != file::ok) return read_failed(rc);
  if ((rc = log.write(head, sizeof head)) != file::ok) return write_failed(rc);
  log_header lh;
  lh.unpack(head);
  uint64_t at = log_header_size;  // offset of the next record in the log
  std::vector<uint8_t> chunk(copy_chunk);
  for (;;) {
    // Any record may turn out to be the end record, so the digest is saved before its header is
    // read; afterwards it would include the end record's own bytes.
    in.mark();
    uint8_t record[backup_end_record_size];
    rc = in.read(record, log_record_header_size);
    if (rc != file::ok) return read_failed(rc);
    // Tested on the raw bytes, before any deciphering, because the end record is not enciphered.
    if (is_backup_end_header(record)) {
      rc = in.read(record + log_record_header_size, backup_end_record_size - log_record_header_size);
      if (rc != file::ok) return read_failed(rc);
      backup_end_record end;
      if (!end.unpack(record) || !in.matches_mark(end)) {
        why = "its end record does not match its contents (damaged stream)";
        return false;
      }
      uint8_t extra;
      // Here end_of_file is the wanted result; a successful read means trailing data.
      rc = in.read(&extra, 1);
      if (rc == file::ok) {
        why = "data follows its end record";
        return false;
      }
      if (rc != file::end_of_file) return read_failed(rc);
      return true;
    }
    // Deciphers a copy, so the log receives the header exactly as it was read. The cipher needs
    // the header's own log offset.
    uint8_t plain[log_record_header_size];
    std::memcpy(plain, record, sizeof plain);
    if (cipher != nullptr && !cipher->apply(lh.seqno, at, plain, sizeof plain)) {
      why = "the log section cannot be deciphered";
      return false;
    }
    log_record_header h;
    h.unpack(plain);
    // Checked before this record is written, since the size controls both the payload loop and the
    // next offset.
    if (h.size == 0 || h.size > max_replayed_record_size) {
      why = "a log record of the log section has an impossible size (damaged stream)";
      return false;
    }
    if ((rc = log.write(record, log_record_header_size)) != file::ok) return write_failed(rc);
    // A payload of 40,000 bytes moves as 16,384, 16,384 and 7,232.
    for (uint32_t left = h.size; left != 0;) {
      const size_t n = std::min<size_t>(left, chunk.size());
      if ((rc = in.read(chunk.data(), n)) != file::ok) return read_failed(rc);
      if ((rc = log.write(chunk.data(), n)) != file::ok) return write_failed(rc);
      left -= uint32_t(n);
    }
    // Must stay equal to the bytes written to the log, or the next header would be deciphered at
    // the wrong offset.
    at += log_record_header_size + h.size;
  }
}

}  // namespace tarvo
