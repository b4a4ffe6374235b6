// Real peers of the objlens tests: a lighttpd that runs CGI programs from a folder, started
// in the foreground on a free loopback port and stopped by its process id; programs run with
// a time-out (headless Chromium, tidy, objlens itself); and plain HTTP/1.0 GET requests with
// any Host header. One thread per object; run_program may be called from several threads.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/socket.h"
#include "testutil/free_port.h"
#include "testutil/listening_process.h"
#include "testutil/temp_dir.h"
#include "testutil/file_text.h"

namespace tarvo::objlens::testing {

using testutil::free_port;

using testutil::read_file;

struct program_result {
  int exit_code = -1;  // -1: killed after the time-out or could not run
  std::string out;     // standard output
  std::string err;     // standard error
};

// Runs argv[0] (a path) with argv; `env` replaces the environment when not empty.
inline program_result run_program(const std::vector<std::string>& argv, int timeout_ms,
                                  const std::vector<std::string>& env = {},
                                  const std::string& dir = "") {
  testutil::temp_dir tmp("objlens_run");
  const std::string out_path = tmp.file("out"), err_path = tmp.file("err");
  program_result r;
  const pid_t pid = fork();
  if (pid == 0) {
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(126);
    std::vector<char*> args, envp;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    if (env.empty()) execv(args[0], args.data());
    else execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  int status = 0;
  bool ended = false;
  for (int waited = 0; waited <= timeout_ms; waited += 20) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  } else if (WIFEXITED(status)) {
    r.exit_code = WEXITSTATUS(status);
  }
  r.out = read_file(out_path);
  r.err = read_file(err_path);
  return r;
}

struct http_answer {
  int status = 0;  // 0: no answer
  std::string headers;
  std::string body;
};

// GET `target` (sent as given) from 127.0.0.1:port with the given Host header.
inline http_answer http_get(int port, const std::string& target, const std::string& host) {
  http_answer a;
  auto s = socket_t::connect("127.0.0.1:" + std::to_string(port), sck_global, 1, 0);
  if (!s->is_ok()) return a;
  const std::string req = "GET " + target + " HTTP/1.0\r\nHost: " + host + "\r\n\r\n";
  if (!s->write(req.data(), req.size())) return a;
  std::string all;
  char buf[4096];
  for (;;) {
    const std::ptrdiff_t n = s->read(buf, 1, sizeof buf, 20);
    if (n <= 0) break;
    all.append(buf, std::size_t(n));
  }
  s->close();
  std::size_t end = all.find("\r\n\r\n");
  if (all.compare(0, 5, "HTTP/") != 0 || end == std::string::npos) return a;
  a.status = std::atoi(all.c_str() + all.find(' ') + 1);
  a.headers = all.substr(0, end);
  a.body = all.substr(end + 4);
  return a;
}

// lighttpd serving `root` (a folder with cgi-bin/ inside), every file under /cgi-bin/ run as
// a CGI program.
class lighttpd_server {
 public:
  static constexpr const char* path = "/usr/sbin/lighttpd";
  static bool installed() { return access(path, X_OK) == 0; }

  explicit lighttpd_server(const std::string& root) : dir_("objlens_lighttpd") {
    for (int attempt = 0; attempt < 3 && pid_ < 0; ++attempt) start(root, free_port());
  }
  ~lighttpd_server() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  lighttpd_server(const lighttpd_server&) = delete;
  lighttpd_server& operator=(const lighttpd_server&) = delete;

  bool running() const { return pid_ > 0; }
  int port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string error_log() const { return read_file(dir_.file("error.log")); }

 private:
  void start(const std::string& root, int port) {
    port_ = port;
    const std::string conf = dir_.file("lighttpd.conf");
    std::ofstream(conf) << "server.document-root = \"" << root << "\"\n"
                        << "server.bind = \"127.0.0.1\"\nserver.port = " << port << "\n"
                        << "server.errorlog = \"" << dir_.file("error.log") << "\"\n"
                        << "server.modules = ( \"mod_setenv\", \"mod_cgi\" )\n"
                        << "setenv.add-environment = ( \"PATH\" => \"/usr/bin:/bin\" )\n"
                        << "$HTTP[\"url\"] =~ \"^/cgi-bin/\" { cgi.assign = ( \"\" => \"\" ) }\n";
    const pid_t pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      execl(path, "lighttpd", "-D", "-f", conf.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (testutil::wait_until_listening(pid, host())) pid_ = pid;
  }

  testutil::temp_dir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// Headless Chromium, one process per call with a profile of its own.
class chromium {
 public:
  static constexpr const char* path = "/usr/bin/chromium";
  static bool installed() { return access(path, X_OK) == 0; }

  // The page's DOM as Chromium serialises it after parsing; empty when it failed.
  static std::string dump_dom(const std::string& url) {
    program_result r = run({"--dump-dom", url});
    return r.exit_code == 0 ? r.out : std::string();
  }
  // Saves a screenshot of the page, `width` x `height`, to png. True when Chromium ended well.
  static bool screenshot(const std::string& url, const std::string& png, int width, int height) {
    program_result r = run({"--hide-scrollbars",
                            "--window-size=" + std::to_string(width) + "," + std::to_string(height),
                            "--screenshot=" + png, url});
    return r.exit_code == 0;
  }

 private:
  static program_result run(const std::vector<std::string>& extra) {
    testutil::temp_dir profile("objlens_chromium");
    std::vector<std::string> argv = {path, "--headless", "--disable-gpu", "--disable-dev-shm-usage",
                                     "--no-first-run", "--disable-background-networking",
                                     "--disable-component-update", "--disable-sync",
                                     "--user-data-dir=" + profile.path()};
    if (geteuid() == 0) argv.push_back("--no-sandbox");
    argv.insert(argv.end(), extra.begin(), extra.end());
    return run_program(argv, 60000);
  }
};

}  // namespace tarvo::objlens::testing
