// classweave: rewrites compiled Java classes so that a metaobject controls their objects.
// Single-threaded program.
#include <cstdio>

#include "command_line.h"

int main(int argc, char** argv) { return tarvo::classweave::run_command_line(argc, argv, stderr); }
