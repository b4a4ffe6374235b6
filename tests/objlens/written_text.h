// What objlens wrote to a temporary file standing in for its standard output. A plain
// function; call it from the thread that wrote.
#pragma once

#include <cstdio>
#include <string>

namespace tarvo::objlens {

// Everything written to `f` so far, read from its start.
inline std::string written(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[512];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
  return s;
}

}  // namespace tarvo::objlens
