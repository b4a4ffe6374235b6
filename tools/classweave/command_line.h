// The classweave command line: options and input paths processed from left to right,
// traversal of files, directories, wildcard patterns and ZIP/JAR archives, then the
// weaving run. Single-threaded: one call per process.
#pragma once

#include <cstdio>

namespace tarvo::classweave {

// Runs the whole program; returns the process exit code: 0 when every input was read and
// every class rewritten as asked, 1 for the usage text (no arguments) and when something
// failed, 2 for a wrong option (the run still goes on with the others). "--help" and
// "--version" as the first argument print on standard output.
int run_command_line(int argc, char** argv, FILE* messages);

}  // namespace tarvo::classweave
