// demo_client: a short sample session with a running tarvod through the client library's
// typed API: store two greetings (one referring to the other) in one transaction, change one
// of them, then load both back over a new connection and print them. Single-threaded.
// Usage: demo_client host:port (also --help, --version)
#include <cstdio>
#include <cstring>
#include <string>

#include "tarvo/tarvo.h"

namespace {

using tarvo::typed::persistent;
using tarvo::typed::ref;

class greeting : public persistent<greeting> {
 public:
  std::string text;
  ref<greeting> next;

  std::string get_text() const { return text; }
  ref<greeting> get_next() const { return next; }
  void set(const std::string& t, ref<greeting> n) {
    text = t;
    next = n;
  }
  void set_text(const std::string& t) { text = t; }
};
TARVO_CLASS(greeting, tarvo::mop::optimistic, text, next)

// The storage's root object keeps the first greeting.
class demo_root : public persistent<demo_root, tarvo::storage_root> {
 public:
  ref<greeting> first;

  ref<greeting> get() const { return first; }
  void set(ref<greeting> g) { first = g; }
};
TARVO_CLASS(demo_root, tarvo::mop::optimistic, first)

}  // namespace

int main(int argc, char** argv) {
  const char* usage = "Usage: demo_client host:port\n";
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(usage, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("demo_client %s\n", TARVO_EXAMPLE_VERSION);
    return 0;
  }
  if (argc != 2 || argv[1][0] == '-') {
    std::fputs(usage, stderr);
    return 2;
  }
  try {
    {
      tarvo::database db;
      tarvo::typed::open_servers(db, argv[1]);
      std::printf("connected to %s\n", argv[1]);
      auto root = tarvo::typed::root<demo_root>(db);
      {
        tarvo::typed::transaction t;
        auto second = tarvo::typed::make<greeting>();
        second.write()->set("and from the object it refers to", nullptr);
        auto first = tarvo::typed::make<greeting>();
        first.write()->set("Hello from the TARVO demo client", second);
        root.write()->set(first);
        if (!t.commit()) {
          std::fprintf(stderr, "demo_client: the first commit was refused\n");
          return 1;
        }
      }
      auto first = root->get();
      std::printf("committed objects %x and %x in one transaction\n", first.opid(),
                  first->get_next().opid());
      first->get_next().write()->set_text("changed by a second commit");
      std::printf("committed a new version of %x\n", first->get_next().opid());
      db.close();
    }
    // A new connection reads what the server stored.
    tarvo::database db;
    tarvo::typed::open_servers(db, argv[1]);
    ref<greeting> g = tarvo::typed::root<demo_root>(db)->get();
    while (g) {
      std::printf("loaded %x: text = \"%s\"\n", g.opid(), g->get_text().c_str());
      ref<greeting> next = g->get_next();
      g = next;
    }
    db.close();
    std::printf("logged out\n");
  } catch (const tarvo::Exception& e) {
    std::fprintf(stderr, "demo_client: %s\n", e.what());
    return 1;
  }
  return 0;
}
