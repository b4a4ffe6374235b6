// The webdrop program as a library call: puts one local file to a URL on a web server and
// prints the response body. Single-threaded.
#pragma once

#include <cstdio>

namespace tarvo {

// The usage text, printed on `out` when arguments are missing.
extern const char* const webdrop_usage;

// How often and how far apart connecting to the server is tried while it refuses.
struct webdrop_connect_policy {
  int max_attempts = 100;
  long long delay_seconds = 1;
};

// argv[1..3]: server ("host:port"), url (the path on the server), file. Further arguments are
// ignored. The response body goes to `out` byte for byte; messages go to `err` (the usage text
// to `out`). Always returns 0, the program's exit status.
int run_webdrop(int argc, const char* const* argv, FILE* out, FILE* err,
                const webdrop_connect_policy& policy = {});

}  // namespace tarvo
