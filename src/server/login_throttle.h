// login_throttle: the delay owed after a refused login or administrator password, growing
// with the consecutive refusals from one address and forgotten after a success. It only
// computes delays (the caller sleeps, holding no lock); any thread may call it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>

#include "support/sync.h"

namespace tarvo {

class login_throttle {
 public:
  // Milliseconds per consecutive refusal, and the most a single delay grows to.
  static constexpr uint32_t step_ms = 100;
  static constexpr uint32_t max_delay_ms = 3000;
  // Addresses remembered; the least recently refused one is forgotten first.
  static constexpr size_t max_addresses = 1024;

  // Counts a refusal from `address` and returns the delay to wait before answering it.
  uint32_t refused(const std::string& address);
  // Forgets the refusals of `address`.
  void admitted(const std::string& address);
  // Waits the delay of a refusal from `address` (calls refused).
  void delay_refusal(const std::string& address);

 private:
  struct entry {
    std::string address;
    uint32_t failures;
  };
  mutex lock_;
  std::list<entry> entries_;  // most recently refused first; guarded by lock_
};

}  // namespace tarvo
