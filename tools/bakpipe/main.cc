// bakpipe: streams a backup out of, or a restore into, a TARVO server's archiver port.
#include <csignal>
#include <cstdio>

#include "tools/bakpipe/bakpipe.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  return tarvo::run_bakpipe(argc, argv, stdin, stdout, stderr);
}
