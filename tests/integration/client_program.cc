// A client process for the tests, on the database of the configuration file CONFIG:
//   read CONFIG    prints the stored root of every_field (its values and its leaves' tags);
//   commit CONFIG  loads the counter of the counter_root, prints "ready", then for every line
//                  on its standard input adds 1 to it in a transaction and prints
//                  "committed" or "refused".
//   add CONFIG N   adds 1 to the counters of the roots of storages 0 to N-1 in one transaction;
//                  exit code 0 when it committed, 3 when it was refused.
// Single-threaded program.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "every_field.h"

int main(int argc, char** argv) {
  using namespace tarvo::integration;
  const bool add = argc == 4 && std::strcmp(argv[1], "add") == 0;
  if (!add && (argc != 3 || (std::strcmp(argv[1], "read") != 0 && std::strcmp(argv[1], "commit") != 0))) {
    std::fprintf(stderr, "usage: client_program read|commit CONFIG | add CONFIG N\n");
    return 2;
  }
  tarvo::database db;
  if (!db.open(argv[2], "client", "")) return 1;
  if (add) {
    tarvo::set_abort_handler(nullptr);
    const int n = std::atoi(argv[3]);
    bool ok;
    {
      tarvo::typed::transaction t;
      for (int sid = 0; sid < n; sid++) {
        tarvo::typed::root<counter_root>(db, tarvo::sid_t(sid))->get().write()->add(1);
      }
      ok = t.commit();
    }
    db.close();
    return ok ? 0 : 3;
  }
  if (std::strcmp(argv[1], "read") == 0) {
    auto root = tarvo::typed::root<every_field>(db);
    std::fputs(root->describe().c_str(), stdout);
    std::fputs(describe_leaves(root).c_str(), stdout);
  } else {
    tarvo::set_abort_handler(nullptr);
    tarvo::typed::ref<counter> c = tarvo::typed::root<counter_root>(db)->get();
    std::printf("ready %d\n", c->get());
    std::fflush(stdout);
    char line[64];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
      tarvo::typed::transaction t;
      c.write()->add(1);
      std::puts(t.commit() ? "committed" : "refused");
      std::fflush(stdout);
    }
  }
  db.close();
  return 0;
}
