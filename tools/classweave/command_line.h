// The classweave command line: options and input paths processed from left to right,
// traversal of files, directories, wildcard patterns and ZIP/JAR archives, then the
// weaving run. Single-threaded: one call per process.
#pragma once

#include <cstdio>

namespace tarvo::classweave {

// Runs the whole program; returns the process exit code (1 for the usage text, else 0).
int run_command_line(int argc, char** argv, FILE* messages);

}  // namespace tarvo::classweave
