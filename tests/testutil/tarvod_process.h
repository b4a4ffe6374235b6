// A real tarvod process for tests: started in a folder with a pipe on its standard input and
// its standard output and error collected in a file, so that a test can type commands, wait
// for answers, and end or kill the process. One test thread per object.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "testutil/file_text.h"
#include "testutil/free_port.h"

namespace tarvo::testing {

using testutil::free_port;

using testutil::read_file;
using testutil::write_file;

// A one-server database "db" in `dir` on `port`, with small initial files.
void write_small_database(const std::string& dir, uint16_t port);

// Removes the same-host channel objects of a server on 127.0.0.1:`port` that was killed
// (they are named after the listening address; a killed server cannot remove them).
void remove_channel_objects(uint16_t port);

class tarvod_process {
 public:
  // Starts TARVOD_PATH with `args` in `dir`.
  tarvod_process(const std::string& dir, const std::vector<std::string>& args);
  // Kills the process when it still runs.
  ~tarvod_process();
  tarvod_process(const tarvod_process&) = delete;
  tarvod_process& operator=(const tarvod_process&) = delete;

  // Types text on the console (add the newlines yourself).
  void send(const std::string& text);
  // Ends the console input.
  void close_input();
  // Everything the process wrote so far.
  std::string output() const;
  // Waits until `text` appears in the output at or after byte `from`; returns its position
  // or std::string::npos after the time-out.
  size_t wait_for(const std::string& text, int timeout_ms, size_t from = 0) const;
  // Waits for the process to end: its exit code, 128 + signal when a signal ended it, or -1
  // when it still runs after the time-out.
  int wait_exit(int timeout_ms);
  // SIGKILL and reap.
  void kill_now();
  // Sends `signal` (SIGSTOP, SIGCONT, SIGTERM ...) without waiting; false when not running.
  bool send_signal(int signal);
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  std::string output_path_;
};

}  // namespace tarvo::testing
