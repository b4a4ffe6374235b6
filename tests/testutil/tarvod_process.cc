// Starting, feeding and stopping a real tarvod for the console tests.
#include "testutil/tarvod_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace tarvo::testing {

// Runs a real server as a child process and drives it from the test. The constructor forks and
// executes it with a pipe as its input and a file as its output; send feeds the pipe, and wait_for
// rereads the file until a text appears. A positive pid_ means a child not yet reaped. Whichever
// of wait_exit and kill_now reaps it sets pid_ to -1, so that no later signal hits a reused
// process id. The free functions write the database files beforehand and clear leftover
// shared-memory entries afterwards.
void write_small_database(const std::string& dir, uint16_t port) {
  write_file(dir, "db.cfg", "1\n0:127.0.0.1:" + std::to_string(port) + "\n");
  write_file(dir, "db.srv",
             "memmgr.init_map_file_size = 64\n"
             "memmgr.init_index_file_size = 64\n"
             "poolmgr.page_pool_size = 64\n");
}

void remove_channel_objects(uint16_t port) {
  std::error_code ec;
  // The closing dot keeps port 80 from matching the entries of port 8080.
  const std::string mark = "127.0.0.1:" + std::to_string(port) + ".";
  for (const auto& e : std::filesystem::directory_iterator("/dev/shm", ec)) {
    if (e.path().filename().string().find(mark) != std::string::npos) {
      std::filesystem::remove(e.path(), ec);
    }
  }
}

// A failed pipe2, open or fork throws nothing: pid_ is then -1, running() is false and wait_exit
// returns -1.
tarvod_process::tarvod_process(const std::string& dir, const std::vector<std::string>& args)
    : output_path_(dir + "/.tarvod.out") {
  int pipe_fds[2];
  // Close-on-exec, so that later children do not hold this input open.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  // Emptied here, before the child runs, so that nothing an earlier process wrote is taken
  // for this one's output.
  int out = open(output_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    // Exit code 126 tells a folder that cannot be entered from 127, a program that cannot be
    // executed.
    if (chdir(dir.c_str()) != 0) _exit(126);
    // The copies made by dup2 lose close-on-exec, so descriptors 0 to 2 survive execv.
    dup2(pipe_fds[0], 0);
    dup2(out, 1);
    dup2(out, 2);
    close(out);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(TARVOD_PATH));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(TARVOD_PATH, argv.data());
    _exit(127);
  }
  close(out);
  close(pipe_fds[0]);
  input_ = pipe_fds[1];
  // A process that ended early must not kill the test with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
}

tarvod_process::~tarvod_process() {
  if (pid_ > 0) kill_now();
  if (input_ >= 0) close(input_);
}

void tarvod_process::send(const std::string& text) {
  size_t done = 0;
  while (input_ >= 0 && done < text.size()) {
    ssize_t n = write(input_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

void tarvod_process::close_input() {
  if (input_ >= 0) close(input_);
  input_ = -1;
}

std::string tarvod_process::output() const { return read_file(output_path_); }

size_t tarvod_process::wait_for(const std::string& text, int timeout_ms, size_t from) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const std::string out = output();
    size_t at = out.size() > from ? out.find(text, from) : std::string::npos;
    if (at != std::string::npos) return at;
    // Checked after the search, so even a time-out of 0 looks at the output once.
    if (std::chrono::steady_clock::now() >= deadline) return std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int tarvod_process::wait_exit(int timeout_ms) {
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      // SIGKILL, for example, gives 128 + 9 = 137.
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
    // pid_ is kept here, so the caller can wait again or kill the process.
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void tarvod_process::kill_now() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

// The guard matters: kill with -1 would signal every process this user may signal. A child that
// ended but is not reaped still counts as running.
bool tarvod_process::send_signal(int signal) { return pid_ > 0 && kill(pid_, signal) == 0; }

}  // namespace tarvo::testing
