// The workload of the kill-and-recover test, shared by the worker that is killed and the
// test that checks what survived: each committer thread owns a few objects and rewrites all
// of them in every transaction with the same version number, so a half-applied transaction
// shows as objects of one thread with different versions.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace tarvo::testing::crash_workload {

inline constexpr int threads = 4;
inline constexpr int objects_per_thread = 3;
inline constexpr const char* class_name = "CrashObject";

// Size and bytes of an object's version: sizes vary so that objects grow, shrink and move.
inline uint32_t version_size(uint32_t opid, uint32_t version) {
  return 24 + (opid * 131 + version * 977) % 3000;
}
inline std::vector<uint8_t> version_bytes(uint32_t opid, uint32_t version) {
  std::vector<uint8_t> b(version_size(opid, version));
  // The version number leads, so that a reader can tell which version it sees.
  b[0] = uint8_t(version >> 24);
  b[1] = uint8_t(version >> 16);
  b[2] = uint8_t(version >> 8);
  b[3] = uint8_t(version);
  for (size_t i = 4; i < b.size(); i++) b[i] = uint8_t(opid + version * 7 + i);
  return b;
}
inline uint32_t version_of(const std::vector<uint8_t>& b) {
  if (b.size() < 4) return ~0u;
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

// "<folder>/setup.<thread>": the thread's opids, written once their first version committed.
inline std::string setup_file(const std::string& folder, int thread) {
  return folder + "/setup." + std::to_string(thread);
}
// "<folder>/acks.<thread>": one line per acknowledged version.
inline std::string ack_file(const std::string& folder, int thread) {
  return folder + "/acks." + std::to_string(thread);
}

inline std::vector<uint32_t> read_setup(const std::string& folder, int thread) {
  std::ifstream in(setup_file(folder, thread));
  std::vector<uint32_t> opids;
  uint32_t opid;
  while (in >> opid) opids.push_back(opid);
  if (opids.size() != size_t(objects_per_thread)) opids.clear();
  return opids;
}

// The last version whose line was written completely, or -1.
inline int64_t last_ack(const std::string& folder, int thread) {
  std::ifstream in(ack_file(folder, thread));
  std::string line;
  int64_t last = -1;
  while (std::getline(in, line)) {
    if (!in.eof() && !line.empty()) last = std::stoll(line);
  }
  return last;
}

}  // namespace tarvo::testing::crash_workload
