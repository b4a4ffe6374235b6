// A client process for the tests: opens the database of the configuration file given as its
// argument and prints the stored root of every_field (its values and its leaves' tags).
#include <cstdio>

#include "every_field.h"

int main(int argc, char** argv) {
  using namespace tarvo::integration;
  if (argc != 2) {
    std::fprintf(stderr, "usage: field_reader CONFIG\n");
    return 2;
  }
  tarvo::database db;
  if (!db.open(argv[1], "reader", "")) return 1;
  {
    auto root = tarvo::typed::root<every_field>(db);
    std::fputs(root->describe().c_str(), stdout);
    std::fputs(describe_leaves(root).c_str(), stdout);
  }
  db.close();
  return 0;
}
