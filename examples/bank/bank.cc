// Bank accounts in a TARVO database: several client processes move money between accounts
// at random, each transfer one transaction; whatever the interleaving, the balances always
// add up to what was deposited. Single-threaded program.
//
//   tarvo_bank init CONFIG ACCOUNTS BALANCE
//   tarvo_bank run CONFIG TRANSFERS SEED optimistic|pessimistic
//   tarvo_bank total CONFIG
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "tarvo/tarvo.h"

namespace bank_example {

using tarvo::typed::persistent;
using tarvo::typed::ref;

class account : public persistent<account> {
 public:
  std::int64_t balance = 0;

  std::int64_t get() const { return balance; }
  void deposit(std::int64_t amount) { balance += amount; }
  void withdraw(std::int64_t amount) { balance -= amount; }
};
TARVO_CLASS(account, tarvo::mop::optimistic, balance)

// The storage's root: the list of accounts.
class bank : public persistent<bank, tarvo::storage_root> {
 public:
  static constexpr std::uint32_t max_accounts = 64;
  std::uint32_t n_accounts = 0;
  ref<account> accounts[max_accounts];

  std::uint32_t size() const { return n_accounts; }
  ref<account> at(std::uint32_t i) const { return accounts[i]; }
  bool add(ref<account> a) {
    if (n_accounts == max_accounts) return false;
    accounts[n_accounts++] = a;
    return true;
  }
};
TARVO_CLASS(bank, tarvo::mop::optimistic, n_accounts, accounts)

int init(tarvo::database& db, std::uint32_t n, std::int64_t balance) {
  auto b = tarvo::typed::root<bank>(db);
  tarvo::typed::transaction t;
  for (std::uint32_t i = 0; i < n; ++i) {
    auto a = tarvo::typed::make<account>();
    a.write()->deposit(balance);
    if (!b.write()->add(a)) {
      std::fprintf(stderr, "at most %u accounts\n", bank::max_accounts);
      t.abort();
      return 1;
    }
  }
  return t.commit() ? 0 : 1;
}

int run(tarvo::database& db, long transfers, unsigned seed) {
  auto b = tarvo::typed::root<bank>(db);
  std::uint32_t n = b->size();
  if (n < 2) {
    std::fprintf(stderr, "run init first\n");
    return 1;
  }
  std::mt19937 rnd(seed);
  long retries = 0;
  for (long i = 0; i < transfers; ++i) {
    std::uint32_t from = rnd() % n, to = rnd() % (n - 1);
    if (to >= from) ++to;
    std::int64_t amount = 1 + rnd() % 100;
    for (;;) {
      tarvo::typed::transaction t;
      ref<account> a = b->at(from), c = b->at(to);
      // Accounts are always changed in index order, so that pessimistic clients queue for
      // the server's locks instead of waiting for each other crosswise.
      if (from < to) {
        a.write()->withdraw(amount);
        c.write()->deposit(amount);
      } else {
        c.write()->deposit(amount);
        a.write()->withdraw(amount);
      }
      if (t.commit()) break;
      ++retries;  // another client changed one of the accounts first: try again
    }
  }
  std::printf("transfers %ld retries %ld\n", transfers, retries);
  return 0;
}

int total(tarvo::database& db) {
  auto b = tarvo::typed::root<bank>(db);
  std::int64_t sum = 0;
  std::uint32_t n = b->size();
  for (std::uint32_t i = 0; i < n; ++i) sum += b->at(i)->get();
  std::printf("accounts %u total %lld\n", n, static_cast<long long>(sum));
  return 0;
}

}  // namespace bank_example

int main(int argc, char** argv) {
  using namespace bank_example;
  const char* usage =
      "usage: tarvo_bank init CONFIG ACCOUNTS BALANCE\n"
      "       tarvo_bank run CONFIG TRANSFERS SEED optimistic|pessimistic\n"
      "       tarvo_bank total CONFIG\n";
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(usage, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("tarvo_bank %s\n", TARVO_EXAMPLE_VERSION);
    return 0;
  }
  if (argc < 3) {
    std::fputs(usage, stderr);
    return 2;
  }
  const char* cmd = argv[1];
  if (std::strcmp(cmd, "init") != 0 && std::strcmp(cmd, "run") != 0 &&
      std::strcmp(cmd, "total") != 0) {
    std::fputs(usage, stderr);
    return 2;
  }
  if (std::strcmp(cmd, "run") == 0) {
    if (argc != 6) {
      std::fputs(usage, stderr);
      return 2;
    }
    // The metaobject is chosen before any account is loaded: every copy takes it then.
    if (std::strcmp(argv[5], "pessimistic") == 0)
      tarvo::typed::class_of<account>().mop = &tarvo::mop::pessimistic;
    else if (std::strcmp(argv[5], "optimistic") != 0) {
      std::fputs(usage, stderr);
      return 2;
    }
  }
  tarvo::database db;
  if (!db.open(argv[2])) return 1;
  // A refused commit is retried by run: no handler that ends the program.
  tarvo::set_abort_handler(nullptr);
  int rc = 2;
  if (std::strcmp(cmd, "init") == 0 && argc == 5)
    rc = init(db, std::uint32_t(std::strtoul(argv[3], nullptr, 10)),
              std::strtoll(argv[4], nullptr, 10));
  else if (std::strcmp(cmd, "run") == 0)
    rc = run(db, std::strtol(argv[3], nullptr, 10), unsigned(std::strtoul(argv[4], nullptr, 10)));
  else if (std::strcmp(cmd, "total") == 0 && argc == 3)
    rc = total(db);
  else
    std::fputs(usage, stderr);
  db.close();
  return rc;
}
