// Helper program of the client library tests, on the database at SERVERS ("host:port"):
//   add SERVERS   adds 1 to the count of the root note in one invocation;
//   hold SERVERS  changes the locked_root in a transaction, prints "held", and keeps its lock
//                 until standard input ends; then aborts.
// Exit code 0 on success; 3 with the exception's class and text on standard error otherwise.
#include <cstdio>
#include <cstring>
#include <typeinfo>

#include "library_classes.h"

int main(int argc, char** argv) {
  using namespace tarvo::library_test;
  const bool hold = argc == 3 && std::strcmp(argv[1], "hold") == 0;
  if (argc != 3 || (!hold && std::strcmp(argv[1], "add") != 0)) {
    std::fprintf(stderr, "usage: library_client add|hold SERVERS\n");
    return 2;
  }
  try {
    tarvo::database db;
    tarvo::typed::open_servers(db, argv[2]);
    if (hold) {
      auto r = tarvo::typed::root<locked_root>(db);
      tarvo::typed::transaction t;
      r.write()->add(100);
      std::printf("held\n");
      std::fflush(stdout);
      while (std::getchar() != EOF) {
      }
      t.abort();
    } else {
      tarvo::typed::root<note>(db).write()->add(1);
    }
    db.close();
  } catch (const tarvo::Exception& e) {
    std::fprintf(stderr, "%s: %s\n", typeid(e).name(), e.what());
    return 3;
  }
  return 0;
}
