// tarvod: the storage server program. main hands the command line to the configurator, whose
// result is the exit code.
#include "server/confgrtr.h"
#include "support/process_signals.h"

int main(int argc, char** argv) {
  tarvo::open_missing_standard_streams();
  tarvo::confgrtr configurator;
  return configurator.run(argc, argv);
}
