// Named kill points, armed from the environment at start-up.
#include "support/kill_point.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace tarvo {

namespace {

// Read during static initialization, before any thread runs.
const std::string armed_point = [] {
  const char* v = std::getenv("TARVO_KILL_POINT");
  return std::string(v != nullptr ? v : "");
}();

}  // namespace

void kill_point(const char* name) {
  if (armed_point.empty() || armed_point != name) return;
  const char text[] = "Kill point reached\n";
  (void)!::write(2, text, sizeof text - 1);
  ::raise(SIGKILL);
}

}  // namespace tarvo
