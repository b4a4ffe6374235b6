// The webdrop program as a library call: puts one local file to a URL on a web server and
// prints the response body. Single-threaded.
#pragma once

#include <cstdio>

namespace tarvo {

// The usage text, printed on `out` when arguments are missing.
extern const char* const webdrop_usage;

// How often and how far apart connecting to the server is tried while it refuses: a few
// tries, so that a server that is not there is reported within seconds.
struct webdrop_connect_policy {
  int max_attempts = 3;
  long long delay_seconds = 1;
};

// argv[1..3]: server ("host:port"), url (the path on the server), file. Further arguments are
// ignored. The response body goes to `out` byte for byte; messages go to `err`. Returns the
// program's exit status: 0 when the server answered with a 2xx status (201 and 204 without a
// body included), 1 when the file could not be read, the server not reached or the PUT not
// accepted, 2 for missing arguments (the usage on `err`). "--help" prints the usage and
// "--version" the version on `out`, giving 0.
int run_webdrop(int argc, const char* const* argv, FILE* out, FILE* err,
                const webdrop_connect_policy& policy = {});

}  // namespace tarvo
