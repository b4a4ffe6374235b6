// A real nginx with WebDAV PUT for tests, started in the foreground in a temporary folder on
// a free loopback port and stopped by its process id. One object per test; not thread-safe.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "support/socket.h"
#include "testutil/temp_dir.h"
#include "testutil/free_port.h"
#include "testutil/listening_process.h"

namespace tarvo::testutil {

class nginx_server {
 public:
  nginx_server() : dir_("nginx") {
    for (int attempt = 0; attempt < 3 && pid_ < 0; ++attempt) start(free_port());
  }
  ~nginx_server() { stop(); }
  nginx_server(const nginx_server&) = delete;
  nginx_server& operator=(const nginx_server&) = delete;

  static bool installed() { return access("/usr/sbin/nginx", X_OK) == 0; }

  bool running() const { return pid_ > 0; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Where a resource "/name" is stored.
  std::string stored(const std::string& url) const { return dir_.file("data") + url; }
  std::string error_log() const { return dir_.file("error.log"); }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  void start(int port) {
    port_ = port;
    const std::string d = dir_.path();
    (void)system(("mkdir -p " + d + "/data " + d + "/tmp").c_str());
    std::ofstream conf(d + "/nginx.conf");
    conf << "daemon off;\nmaster_process off;\npid " << d << "/nginx.pid;\nerror_log " << d
         << "/error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n"
         << "  client_body_temp_path " << d << "/tmp/body;\n  proxy_temp_path " << d
         << "/tmp/proxy;\n  fastcgi_temp_path " << d << "/tmp/fastcgi;\n  uwsgi_temp_path " << d
         << "/tmp/uwsgi;\n  scgi_temp_path " << d << "/tmp/scgi;\n"
         << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << d
         << "/data;\n    client_max_body_size 100m;\n"
         << "    location / { dav_methods PUT DELETE MKCOL; create_full_put_path on;"
         << " dav_access user:rw group:r all:r; }\n  }\n}\n";
    conf.close();
    const pid_t pid = fork();
    if (pid == 0) {
      execl("/usr/sbin/nginx", "nginx", "-e", (d + "/error.log").c_str(), "-p", d.c_str(), "-c",
            (d + "/nginx.conf").c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Ready once it accepts connections; gone when it could not bind.
    if (wait_until_listening(pid, address())) pid_ = pid;
  }

  temp_dir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace tarvo::testutil
