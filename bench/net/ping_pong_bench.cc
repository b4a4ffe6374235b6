// 64-byte ping-pong between two processes over the same-host channel, against loopback TCP
// measured in the same run as the baseline. Prints each run, the medians and their ratio.
// Usage: net_ping_pong_bench [round trips per run] [runs]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "support/socket.h"
#include "testutil/free_port.h"

using namespace tarvo;

namespace {

constexpr size_t message_size = 64;

using testutil::free_port;

// One run: a forked echo server, `trips` timed round trips after a warm-up. Returns the mean
// round trip in microseconds, or a negative value on failure.
double run_once(bool local, int trips, int run) {
  std::string address = local ? "bench-pp-" + std::to_string(getpid()) + "-" + std::to_string(run)
                              : "127.0.0.1:" + std::to_string(free_port());
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    ::close(ready[0]);
    auto l = local ? socket_t::create_local(address) : socket_t::create_global(address);
    if (!l->is_ok()) _exit(2);
    (void)!::write(ready[1], "r", 1);
    auto s = l->accept();
    if (!s) _exit(3);
    l->close();  // _exit skips destructors: remove the listening object here
    char buf[message_size];
    while (s->read(buf, sizeof buf) && s->write(buf, sizeof buf)) {
    }
    _exit(0);
  }
  ::close(ready[1]);
  char c;
  if (::read(ready[0], &c, 1) != 1) return -1;
  ::close(ready[0]);
  auto s = socket_t::connect(address, local ? sck_local : sck_global, 5, 1);
  double result = -1;
  if (s->is_ok()) {
    char buf[message_size] = {1, 2, 3};
    bool ok = true;
    for (int i = 0; i < trips / 10 && ok; i++) ok = s->write(buf, sizeof buf) && s->read(buf, sizeof buf);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < trips && ok; i++) ok = s->write(buf, sizeof buf) && s->read(buf, sizeof buf);
    auto end = std::chrono::steady_clock::now();
    if (ok) result = std::chrono::duration<double, std::micro>(end - start).count() / trips;
  } else {
    fprintf(stderr, "connect failed: %s\n", s->error_text().c_str());
  }
  s->close();
  int status;
  waitpid(pid, &status, 0);
  return result;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int trips = argc > 1 ? atoi(argv[1]) : 20000;
  int runs = argc > 2 ? atoi(argv[2]) : 5;
  if (trips <= 0 || runs <= 0) {
    fprintf(stderr, "usage: %s [round trips per run] [runs]\n", argv[0]);
    return 2;
  }
  std::vector<double> tcp, shm;
  printf("64-byte ping-pong between two processes, %d round trips per run\n", trips);
  printf("%-5s %18s %18s\n", "run", "loopback TCP (us)", "same-host (us)");
  for (int r = 0; r < runs; r++) {
    // Alternate the order so that neither transport always runs on a warmer machine.
    double t, l;
    if (r % 2 == 0) {
      t = run_once(false, trips, r);
      l = run_once(true, trips, r);
    } else {
      l = run_once(true, trips, r);
      t = run_once(false, trips, r);
    }
    if (t < 0 || l < 0) {
      fprintf(stderr, "run %d failed\n", r);
      return 1;
    }
    tcp.push_back(t);
    shm.push_back(l);
    printf("%-5d %18.2f %18.2f\n", r + 1, t, l);
  }
  double mt = median(tcp), ml = median(shm);
  printf("median round trip: loopback TCP %.2f us, same-host channel %.2f us\n", mt, ml);
  printf("ratio (TCP / same-host): %.2fx faster over the same-host channel\n", mt / ml);
  return 0;
}
