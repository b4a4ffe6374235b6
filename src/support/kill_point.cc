// Named kill points, armed from the environment at start-up.
#include "support/kill_point.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tarvo {

namespace {

struct armed {
  std::string name;
  long pass = 1;  // the pass that kills, counted from 1
};

// Read during static initialization, before any thread runs.
const armed armed_point = [] {
  armed a;
  const char* v = std::getenv("TARVO_KILL_POINT");
  if (v == nullptr) return a;
  a.name = v;
  const size_t colon = a.name.find(':');
  if (colon != std::string::npos) {
    a.pass = std::max(1L, std::strtol(a.name.c_str() + colon + 1, nullptr, 10));
    a.name.resize(colon);
  }
  return a;
}();

std::atomic<long> passes{0};

}  // namespace

void kill_point(const char* name) {
  if (armed_point.name.empty() || armed_point.name != name) return;
  if (passes.fetch_add(1) + 1 != armed_point.pass) return;
  const char text[] = "Kill point reached\n";
  (void)!::write(2, text, sizeof text - 1);
  ::raise(SIGKILL);
}

}  // namespace tarvo
