// A client process for the tests, on the database of the configuration file CONFIG:
//   read CONFIG    prints the stored root of every_field (its values and its leaves' tags);
//   commit CONFIG  loads the counter of the counter_root, prints "ready", then for every line
//                  on its standard input adds 1 to it in a transaction and prints
//                  "committed" or "refused".
//   add CONFIG N   adds 1 to the counters of the roots of storages 0 to N-1 in one transaction;
//                  exit code 0 when it committed, 3 when it was refused, 4 when its outcome
//                  is unknown.
//   transfer CONFIG C N SEED COUNT
//                  up to COUNT transactions, each moving money between the ledger accounts C
//                  of two or three of the storages 0 to N-1 (chosen from SEED); prints
//                  "commit K S:D ..." (storage and change) before transaction K and "ok K",
//                  "refused K [message]" or, when the commit's outcome is unknown,
//                  "lost K message" after it; stops after the first transaction that did not
//                  commit.
// Single-threaded program.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "every_field.h"

namespace {

using namespace tarvo::integration;

int transfer(tarvo::database& db, int client, int n_storages, unsigned seed, int count) {
  tarvo::set_abort_handler(nullptr);
  std::mt19937 random(seed);
  for (int k = 1; k <= count; k++) {
    std::vector<int> sids;
    for (int s = 0; s < n_storages; s++) sids.push_back(s);
    std::shuffle(sids.begin(), sids.end(), random);
    sids.resize(n_storages > 2 && random() % 2 == 0 ? 3 : 2);
    // The first storage pays, the others receive; the amounts differ from one transaction
    // to the next, so a half-applied transfer cannot look like another's whole one.
    const std::int32_t amount = std::int32_t(k * 7 + random() % 5);
    std::vector<std::pair<int, std::int32_t>> changes;
    changes.emplace_back(sids[0], -amount * std::int32_t(sids.size() - 1));
    for (size_t i = 1; i < sids.size(); i++) changes.emplace_back(sids[i], amount);
    std::string line = "commit " + std::to_string(k);
    for (const auto& [sid, delta] : changes) line += " " + std::to_string(sid) + ":" + std::to_string(delta);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    bool ok = false;
    try {
      tarvo::typed::transaction t;
      for (const auto& [sid, delta] : changes) {
        tarvo::typed::root<ledger>(db, tarvo::sid_t(sid))->account(client).write()->add(delta);
      }
      ok = t.commit();
    } catch (const tarvo::CommitOutcomeUnknownException& e) {
      std::printf("lost %d %s\n", k, e.what());
      std::fflush(stdout);
      return 0;
    } catch (const tarvo::Exception& e) {
      // Refused before or during the commit, a connection lost before it could start.
      std::printf("refused %d %s\n", k, e.what());
      std::fflush(stdout);
      return 0;
    }
    std::printf("%s %d\n", ok ? "ok" : "refused", k);
    std::fflush(stdout);
    if (!ok) return 0;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarvo::integration;
  const bool transfer_mode = argc == 7 && std::strcmp(argv[1], "transfer") == 0;
  if (transfer_mode) {
    tarvo::database db;
    if (!db.open(argv[2], "client", "")) return 1;
    const int rc = transfer(db, std::atoi(argv[3]), std::atoi(argv[4]),
                            unsigned(std::strtoul(argv[5], nullptr, 10)), std::atoi(argv[6]));
    db.close();
    return rc;
  }
  const bool add = argc == 4 && std::strcmp(argv[1], "add") == 0;
  if (!add && (argc != 3 || (std::strcmp(argv[1], "read") != 0 && std::strcmp(argv[1], "commit") != 0))) {
    std::fprintf(stderr,
                 "usage: client_program read|commit CONFIG | add CONFIG N | transfer CONFIG C N SEED COUNT\n");
    return 2;
  }
  tarvo::database db;
  if (!db.open(argv[2], "client", "")) return 1;
  if (add) {
    tarvo::set_abort_handler(nullptr);
    const int n = std::atoi(argv[3]);
    int code;
    try {
      tarvo::typed::transaction t;
      for (int sid = 0; sid < n; sid++) {
        tarvo::typed::root<counter_root>(db, tarvo::sid_t(sid))->get().write()->add(1);
      }
      code = t.commit() ? 0 : 3;
    } catch (const tarvo::CommitOutcomeUnknownException&) {
      code = 4;
    } catch (const tarvo::Exception&) {
      code = 3;
    }
    db.close();
    return code;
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
