// Anchors the version in the support library so every program links the same text.
#include "support/version.h"

#include <cstring>

// The build passes the project's version; the fallback serves a file compiled on its own.
#ifndef TARVO_VERSION_STRING
#define TARVO_VERSION_STRING "0.1"
#endif

namespace tarvo {

const char version_string[] = TARVO_VERSION_STRING;

const char* product_version() { return version_string; }

standard_option find_standard_option(int argc, const char* const* argv) {
  if (argc < 2 || argv[1] == nullptr) return standard_option::none;
  const char* a = argv[1];
  if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) return standard_option::help;
  if (std::strcmp(a, "--version") == 0) return standard_option::version;
  return standard_option::none;
}

void print_version(FILE* out, const char* program) {
  std::fprintf(out, "%s %s\n", program, version_string);
  std::fflush(out);
}

}  // namespace tarvo
