// tarvod: the storage server program. main hands the command line to the configurator, whose
// result is the exit code.
#include "server/confgrtr.h"

int main(int argc, char** argv) {
  tarvo::confgrtr configurator;
  return configurator.run(argc, argv);
}
