// The rollcheck program as a library call: checks that an "extract" changed exactly the listed
// byte ranges of a data file. Single-threaded.
#pragma once

#include <cstdio>

namespace tarvo {

// The usage text, printed on `err` for a wrong argument count.
extern const char* const rollcheck_usage;

// argv[1..3]: the data file after the extraction, its copy from before, and the backup data
// file the objects came from. Reads "offset size" lines from `in` and prints findings on `out`.
// Returns the exit status: 1 for a wrong argument count (usage on `err`), a file that cannot
// be opened, or any finding (a difference, a failed read, a bad input line); 0 when every
// range matched. "--help" prints the usage and "--version" the version on `out`, giving 0.
int run_rollcheck(int argc, const char* const* argv, FILE* in, FILE* out, FILE* err);

}  // namespace tarvo
