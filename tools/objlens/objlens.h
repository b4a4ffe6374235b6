// The objlens program: one CGI request (query string, host and script name from the
// environment) answered with one page on standard output, exit code 0. From a shell it also
// answers --help and --version. Runs once per process, from the main thread.
#pragma once

#include <cstdio>

namespace tarvo::objlens {

// The usage text shown by --help.
extern const char* const usage_text;

// Runs the program: the exit code (0 for every CGI request).
int run_objlens(int argc, char** argv, std::FILE* out, std::FILE* err);

}  // namespace tarvo::objlens
