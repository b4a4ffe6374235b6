// libFuzzer target: parses arbitrary bytes as a class file and, when they parse, runs the
// analysis and builds the rewritten class in memory. Any crash or sanitizer report is a bug.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "class_weaver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* sink = fopen("/dev/null", "w");
  tarvo::classweave::class_weaver weaver(sink);
  weaver.load("fuzz.class", std::vector<uint8_t>(data, data + size), false);
  (void)weaver.prepare();
  for (tarvo::classweave::class_record* c : weaver.classes().in_list_order()) {
    std::vector<uint8_t> out;
    std::string error;
    (void)weaver.build(c, out, error);
  }
  return 0;
}
