// The benchmarks' start line: runs a body on n threads released together and times them.
// Each call is self-contained: safe from any thread.
#pragma once

#include <chrono>

#include "support/sync.h"

namespace tarvo::bench {

// Runs `body(thread_index)` on n threads at once and returns the elapsed seconds.
template <class Body>
double run_threads(int n, Body body) {
  event go;
  semaphore ready, finished;
  for (int t = 0; t < n; t++) {
    start_thread([&, t] {
      ready.signal();
      go.wait();
      body(t);
      finished.signal();
    });
  }
  for (int t = 0; t < n; t++) ready.wait();
  const auto start = std::chrono::steady_clock::now();
  go.signal();
  for (int t = 0; t < n; t++) finished.wait();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace tarvo::bench
