// The bakpipe program as a library call: takes a backup from a server's archiver port into a
// file or standard output, or restores one from a file or standard input. Single-threaded.
#pragma once

#include <cstdio>

namespace tarvo {

// Exit codes (a shell sees them modulo 256: 255 for -1 ... 248 for -8).
enum bakpipe_status : int {
  bakpipe_ok = 0,
  bakpipe_connect_failed = -1,   // connection to the archiver port failed
  bakpipe_create_failed = -2,    // backup file could not be created
  bakpipe_write_failed = -3,     // writing the backup to the file or to standard output failed
  bakpipe_open_failed = -4,      // restore file could not be opened
  bakpipe_size_failed = -5,      // size of the restore file could not be read
  bakpipe_read_failed = -6,      // reading the restore file failed
  bakpipe_send_failed = -7,      // sending to the archiver port failed, or the restore failed
  bakpipe_incomplete = -8,       // the backup stream ended early or is damaged
  bakpipe_usage_error = 2,       // wrong arguments (usage on standard error)
};

// How often and how far apart connecting is tried while the port refuses.
struct bakpipe_connect_policy {
  int max_attempts = 100;
  long long delay_seconds = 1;
};

// The usage text for program name `program`.
void print_bakpipe_usage(FILE* out, const char* program);

// argv as main gets it. The stream goes to `out` or comes from `in` when no file is named;
// messages go to `err`.
int run_bakpipe(int argc, const char* const* argv, FILE* in, FILE* out, FILE* err,
                const bakpipe_connect_policy& policy = {});

}  // namespace tarvo
