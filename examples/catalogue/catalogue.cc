// A catalogue of products kept as a set that the storage server can walk: `build` stores
// the products, `query` asks the server for the products that satisfy a condition and
// prints them, `check` runs the same condition both on the server and as a filter in the
// client and compares. Single-threaded program.
//
//   tarvo_catalogue build CONFIG COUNT          store COUNT products
//   tarvo_catalogue query CONFIG CONDITION      print the products that satisfy CONDITION
//   tarvo_catalogue check CONFIG                server and client agree on a few conditions
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "protocol/object_record.h"
#include "tarvo/tarvo.h"

namespace catalogue_example {

using tarvo::typed::persistent;
using tarvo::typed::ref;

class supplier : public persistent<supplier> {
 public:
  tarvo::db_string name;
};
TARVO_CLASS(supplier, tarvo::mop::optimistic, name)

class product : public persistent<product> {
 public:
  ref<supplier> maker;
  std::int32_t stock = 0;
  double price = 0;
  tarvo::db_string name;
};
TARVO_CLASS(product, tarvo::mop::optimistic, maker, stock, price, name)

class product_set;

// Set elements: the server follows next (first reference), prev (second) and the member's
// object (fourth).
class entry : public persistent<entry> {
 public:
  ref<entry> next, prev;
  ref<product_set> owner;
  ref<product> item;
};
TARVO_CLASS(entry, tarvo::mop::optimistic, next, prev, owner, item)

// The set's owner: first and last element, and a third reference the layout asks for.
class product_set : public persistent<product_set> {
 public:
  ref<entry> first, last;
  ref<product_set> parent;
  std::int32_t size = 0;

  void add(ref<product> p) {
    auto e = tarvo::typed::make<entry>();
    auto w = e.write();
    w->owner = self();
    w->item = p;
    w->prev = last;
    if (last) {
      last.write()->next = e;
    } else {
      first = e;
    }
    last = e;
    size++;
  }
};
TARVO_CLASS(product_set, tarvo::mop::optimistic, first, last, parent, size)

class shop : public persistent<shop, tarvo::storage_root> {
 public:
  ref<product_set> products;
};
TARVO_CLASS(shop, tarvo::mop::optimistic, products)

std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }
std::string narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

int build(tarvo::database& db, int count) {
  static const char* const makers[] = {"Acme", "Borealis", "Castor"};
  auto s = tarvo::typed::root<shop>(db);
  tarvo::typed::transaction t;
  std::vector<ref<supplier>> suppliers;
  for (const char* m : makers) {
    auto sup = tarvo::typed::make<supplier>();
    tarvo::set_string(sup.write()->name, wide(m));
    suppliers.push_back(sup);
  }
  auto set = tarvo::typed::make<product_set>();
  for (int i = 0; i < count; i++) {
    auto p = tarvo::typed::make<product>();
    auto w = p.write();
    w->maker = suppliers[size_t(i) % suppliers.size()];
    w->stock = (i * 37) % 50;
    w->price = 1.5 + (i % 40) * 2.25;
    tarvo::set_string(w->name, wide("product-" + std::to_string(i)));
    set.write()->add(p);
  }
  s.write()->products = set;
  if (!t.commit()) return 1;
  std::printf("stored %d products\n", count);
  return 0;
}

// The opids of the products that satisfy the condition, asked of the server 500 elements
// at a time.
std::vector<tarvo::opid_t> server_query(tarvo::database& db, const char* condition) {
  auto s = tarvo::typed::root<shop>(db);
  std::vector<tarvo::opid_t> found;
  tarvo::dbs_storage* storage = db.get_storage(0)->storage.get();
  std::vector<std::uint8_t> buf;
  tarvo::opid_t at = s->products.opid();
  do {
    if (!storage->query(at, condition, 1 << 20, 0, 500, buf)) break;
    std::vector<tarvo::object_record_view> records;
    if (tarvo::decode_object_records(buf.data(), buf.size(), records) != tarvo::ps_ok) break;
    for (const auto& r : records) found.push_back(r.header.opid);
  } while (at != 0);
  return found;
}

int query(tarvo::database& db, const char* condition) {
  std::vector<tarvo::opid_t> found;
  try {
    found = server_query(db, condition);
  } catch (const tarvo::QueryException& e) {
    std::fprintf(stderr, "the server refused the condition: %s\n", e.what());
    return 1;
  }
  for (tarvo::opid_t opid : found) {
    tarvo::ref r;
    db.get_object(0, opid, r);
    auto p = ref<product>::from_handle(r.handle());
    std::printf("%s stock %d price %.2f from %s\n", narrow(tarvo::string_value(p->name)).c_str(),
                p->stock, p->price, narrow(tarvo::string_value(p->maker->name)).c_str());
  }
  std::printf("%zu products\n", found.size());
  return 0;
}

int check(tarvo::database& db) {
  const struct {
    const char* condition;
    std::function<bool(const product&)> keep;
  } cases[] = {
      {"stock = 0", [](const product& p) { return p.stock == 0; }},
      {"price < 10 and stock > 40", [](const product& p) { return p.price < 10 && p.stock > 40; }},
      {"maker.name = 'Borealis' and name like '%7'",
       [](const product& p) {
         const std::string n = narrow(tarvo::string_value(p.name));
         return narrow(tarvo::string_value(p.maker->name)) == "Borealis" && n.back() == '7';
       }},
  };
  auto s = tarvo::typed::root<shop>(db);
  int bad = 0;
  for (const auto& c : cases) {
    std::vector<tarvo::opid_t> by_client;
    for (ref<entry> e = s->products->first; e; e = e->next) {
      if (c.keep(*e->item.operator->())) by_client.push_back(e->item.opid());
    }
    const std::vector<tarvo::opid_t> by_server = server_query(db, c.condition);
    const bool same = by_client == by_server;
    std::printf("%-45s server %zu, client %zu: %s\n", c.condition, by_server.size(),
                by_client.size(), same ? "same" : "DIFFERENT");
    bad += same ? 0 : 1;
  }
  return bad == 0 ? 0 : 1;
}

}  // namespace catalogue_example

int main(int argc, char** argv) {
  using namespace catalogue_example;
  const char* usage =
      "usage: tarvo_catalogue build CONFIG COUNT\n"
      "       tarvo_catalogue query CONFIG CONDITION\n"
      "       tarvo_catalogue check CONFIG\n";
  if (argc < 3 || (std::strcmp(argv[1], "check") == 0 ? argc != 3 : argc != 4)) {
    std::fputs(usage, stderr);
    return 2;
  }
  tarvo::database db;
  if (!db.open(argv[2])) return 1;
  int rc = 2;
  if (std::strcmp(argv[1], "build") == 0) {
    rc = build(db, std::atoi(argv[3]));
  } else if (std::strcmp(argv[1], "query") == 0) {
    rc = query(db, argv[3]);
  } else if (std::strcmp(argv[1], "check") == 0) {
    rc = check(db);
  } else {
    std::fputs(usage, stderr);
  }
  db.close();
  return rc;
}
