// Helper program of the client library tests: `library_client add SERVERS` adds 1 to the
// count of the root note of the database at SERVERS ("host:port") in one invocation. Exit
// code 0 on success; 3 with the exception's class and text on standard error otherwise.
#include <cstdio>
#include <cstring>
#include <typeinfo>

#include "library_classes.h"

int main(int argc, char** argv) {
  using namespace tarvo::library_test;
  if (argc != 3 || std::strcmp(argv[1], "add") != 0) {
    std::fprintf(stderr, "usage: library_client add SERVERS\n");
    return 2;
  }
  try {
    tarvo::database db;
    tarvo::typed::open_servers(db, argv[2]);
    tarvo::typed::root<note>(db).write()->add(1);
    db.close();
  } catch (const tarvo::Exception& e) {
    std::fprintf(stderr, "%s: %s\n", typeid(e).name(), e.what());
    return 3;
  }
  return 0;
}
