// history_file: header, bit map and its in-memory window.
#include "txn/history_file.h"

#include <cassert>
#include <cstring>
#include <string>

#include "support/console.h"
#include "support/file.h"

namespace tarvo {

namespace {

// The text is returned as a string because a pointer into the local buffer would dangle.
std::string text_of(file* f, int rc) {
  char buffer[256];
  return f->get_error_text(rc, buffer, sizeof buffer);
}

// The bit map follows the header, eight identifiers a byte: tid 21 lies in byte 8 + 2 = 10 of the
// file, at bit 5.
uint64_t byte_offset(uint32_t tid) { return history_file::header_size + tid / 8; }

}  // namespace

history_file::history_file(file* f) : f_(f) {}

bool history_file::open(bool sync) {
  scoped_lock guard(mtx_);
  sync_ = sync;
  int rc = f_->open(file::fa_readwrite, file::fo_create | file::fo_random | (sync ? file::fo_sync : 0));
  if (rc != file::ok) {
    console_message(trace_class::error, "Failed to open history file: %s\n", text_of(f_, rc).c_str());
    return false;
  }
  std::memset(cache_, 0, sizeof cache_);
  uint8_t header[header_size];
  rc = f_->read(0, header, sizeof header);
  // A new file, with no header yet, starts at 0, so new_tid gives 1 first.
  if (rc == file::end_of_file) {
    last_tid_ = 0;
  } else if (rc != file::ok) {
    console_message(trace_class::error, "Failed to read history file: %s\n", text_of(f_, rc).c_str());
    (void)f_->close();
    return false;
  } else {
    last_tid_ = uint32_t(header[0]) << 24 | uint32_t(header[1]) << 16 | uint32_t(header[2]) << 8 |
                uint32_t(header[3]);
    uint32_t clean = uint32_t(header[4]) | uint32_t(header[5]) << 8 | uint32_t(header[6]) << 16 |
                     uint32_t(header[7]) << 24;
    // Identifiers handed out after the last header write are not recorded anywhere.
    if (clean == 0) last_tid_ += header_interval;
  }
  // Set before the header write because write_header reports a non-fatal failure by clearing it.
  opened_ = true;
  write_header(0, false);
  if (!opened_) return false;
  if (last_tid_ % 8 != 0) {
    uint8_t b = 0;
    // mark_committed writes whole cached bytes back, so the bits of earlier identifiers sharing
    // this byte must be loaded first, or the next mark would erase them.
    rc = f_->read(byte_offset(last_tid_), &b, 1);
    // End of file is no error: the map grows only when a commit is marked, so this byte may not
    // exist yet.
    if (rc != file::ok && rc != file::end_of_file) {
      console_message(trace_class::error, "Failed to read history file: %s\n", text_of(f_, rc).c_str());
      opened_ = false;
      (void)f_->close();
      return false;
    }
    cache_[0] = rc == file::ok ? b : 0;
  }
  // The window reaches forward from here: with a last identifier of 21 it covers 16 to 527.
  first_tid_in_cache_ = last_tid_ & ~7u;
  since_header_ = 0;
  return true;
}

// With `fatal` false, a failure closes the file and leaves opened_ false for open() to test.
void history_file::write_header(uint8_t clean_marker, bool fatal) {
  uint8_t header[header_size] = {uint8_t(last_tid_ >> 24), uint8_t(last_tid_ >> 16),
                                 uint8_t(last_tid_ >> 8),  uint8_t(last_tid_),
                                 clean_marker,             0,
                                 0,                        0};
  int rc = f_->write(0, header, sizeof header);
  if (rc == file::ok && !sync_) rc = f_->flush();
  if (rc == file::ok) return;
  if (fatal) console_error("Failed to write history file: %s\n", text_of(f_, rc).c_str());
  console_message(trace_class::error, "Failed to write history file: %s\n", text_of(f_, rc).c_str());
  opened_ = false;
  (void)f_->close();
}

void history_file::close() {
  scoped_lock guard(mtx_);
  if (!opened_) return;
  write_header(1, true);
  opened_ = false;
  (void)f_->close();
}

uint32_t history_file::new_tid() {
  scoped_lock guard(mtx_);
  uint32_t tid = ++last_tid_;
  if (++since_header_ == header_interval) {
    since_header_ = 0;
    write_header(0, true);
  }
  assert(tid >= first_tid_in_cache_);
  // Identifiers grow by one, so sliding by one byte is enough: with a window of 16 to 527, tid 528
  // moves its start to 24. The dropped bits are not lost, since mark_committed has already written
  // them to the file.
  if (tid >= first_tid_in_cache_ + cache_size * 8) {
    assert(tid == first_tid_in_cache_ + cache_size * 8);
    first_tid_in_cache_ += 8;
    std::memmove(cache_, cache_ + 1, cache_size - 1);
    cache_[cache_size - 1] = 0;
  }
  return tid;
}

uint8_t history_file::read_byte(uint32_t tid) {
  uint8_t b = 0;
  int rc = f_->read(byte_offset(tid), &b, 1);
  if (rc == file::end_of_file) return 0;
  if (rc != file::ok) console_error("Failed to read history file: %s\n", text_of(f_, rc).c_str());
  return b;
}

void history_file::write_byte(uint32_t tid, uint8_t value) {
  int rc = f_->write(byte_offset(tid), &value, 1);
  // Without write-through the byte is forced out here: a confirm may leave right after.
  if (rc == file::ok && !sync_) rc = f_->flush();
  if (rc != file::ok) console_error("Failed to write history file: %s\n", text_of(f_, rc).c_str());
}

// An identifier that was never marked reads as aborted, whether its bit is zero or its byte lies
// past the end of the file.
bool history_file::is_committed(uint32_t tid) {
  bool committed;
  {
    scoped_lock guard(mtx_);
    uint8_t b;
    if (tid >= first_tid_in_cache_ && tid < first_tid_in_cache_ + cache_size * 8) {
      b = cache_[(tid - first_tid_in_cache_) / 8];
    } else {
      b = read_byte(tid);
    }
    committed = (b >> (tid % 8)) & 1;
  }
  console_message(trace_class::notify | trace_class::time_stamp,
                  "get global transaction history for tid=%lu -> %s\n", (unsigned long)tid,
                  committed ? "committed" : "aborted");
  return committed;
}

void history_file::mark_committed(uint32_t tid) {
  scoped_lock guard(mtx_);
  assert(tid < first_tid_in_cache_ + cache_size * 8);
  uint8_t b;
  if (tid >= first_tid_in_cache_) {
    uint8_t& cached = cache_[(tid - first_tid_in_cache_) / 8];
    cached |= uint8_t(1u << (tid % 8));
    b = cached;
  } else {
    // The byte has left the window, so it is read back to keep its other seven bits; the mutex
    // stops another mark from changing it in between.
    b = uint8_t(read_byte(tid) | (1u << (tid % 8)));
  }
  write_byte(tid, b);
}

uint32_t history_file::last_tid() { return locked_copy(mtx_, last_tid_); }

uint32_t history_file::first_tid_in_cache() { return locked_copy(mtx_, first_tid_in_cache_); }

void history_file::dump() {
  console_output("Last global transaction identifier: %u\n", last_tid());
}

}  // namespace tarvo
