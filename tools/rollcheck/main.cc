// rollcheck: checks the result of the server's "extract" command against a backup.
#include <cstdio>

#include "tools/rollcheck/rollcheck.h"

int main(int argc, char** argv) { return tarvo::run_rollcheck(argc, argv, stdin, stdout, stderr); }
