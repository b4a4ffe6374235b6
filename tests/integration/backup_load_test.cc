// Backups taken while eight client-library sessions commit without pause: a snapshot, a
// permanent-mode backup, a three-part incremental chain, and a stream through bakpipe and
// gzip. Each restore into a fresh server opens, passes checkidx, holds every commit that
// was acknowledged before its backup was asked for, and no transaction half applied (each
// one adds 1 to two counters). TARVO_BACKUP_ROUNDS repeats the round (the slow variant runs
// five rounds: twenty restores).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "backup_fixture.h"
#include "every_field.h"

namespace tarvo::integration {

// Sizes the arrays of load_root as well as the thread count; writer i touches only slot i, so no
// two writers change the same counter.
constexpr int n_writers = 8;

// Writer i adds 1 to a[i] and b[i] in one transaction.
class load_root : public typed::persistent<load_root, storage_root> {
 public:
  // Both counters of a slot get the same increments in the same transactions, so a[i] and b[i] are
  // equal in any state that holds only whole transactions.
  typed::ref<counter> a[n_writers];
  typed::ref<counter> b[n_writers];
  typed::ref<counter> get_a(int i) const { return a[i]; }
  typed::ref<counter> get_b(int i) const { return b[i]; }
  void set(int i, typed::ref<counter> x, typed::ref<counter> y) {
    a[i] = x;
    b[i] = y;
  }
};
TARVO_CLASS(load_root, tarvo::mop::optimistic, a, b)

}  // namespace tarvo::integration

namespace tarvo::testing {
namespace {

using namespace tarvo::integration;
using acknowledged_values = std::vector<int32_t>;

struct writers {
  explicit writers(const std::string& config) {
    for (int i = 0; i < n_writers; i++) {
      threads.emplace_back([this, config, i] {
        database db;
        if (!db.open(config.c_str())) {
          failures++;
          return;
        }
        set_abort_handler(nullptr);
        {
          // The references live in this inner block, so they are gone before db.close() below.
          auto root = typed::root<load_root>(db);
          typed::ref<counter> a = root->get_a(i), b = root->get_b(i);
          while (!stop) {
            typed::transaction t;
            a.write()->add(1);
            b.write()->add(1);
            // Read inside the transaction, so it is this commit's own result: a counter at 41
            // gives 42, and 42 is published only if the commit succeeds.
            const int32_t value = a->get();
            if (t.commit()) {
              // Stored after the commit returns, so the published value can trail the database but
              // never run ahead of it. That makes it a valid lower bound for a later backup.
              acknowledged[i] = value;
            } else {
              failures++;
            }
          }
        }
        db.close();
      });
    }
  }
  ~writers() { finish(); }
  // Each thread completes the transaction it is in before it sees stop. Clearing the vector lets
  // the destructor call this again after an explicit finish without joining a thread twice.
  void finish() {
    stop = true;
    for (std::thread& t : threads) t.join();
    threads.clear();
  }
  // The slots are loaded one after another while writers run, so this is no common instant, only a
  // lower bound for each writer by itself.
  acknowledged_values now() const {
    acknowledged_values v(n_writers);
    for (int i = 0; i < n_writers; i++) v[i] = acknowledged[i];
    return v;
  }
  // Waits until every writer has committed `more` times since `since`.
  void wait_for_progress(const acknowledged_values& since, int more) {
    // Gives up after about 20 seconds of sleeps and returns without a report. With since[i] = 10
    // and more = 5, writer i is done at 15.
    for (int waited = 0; waited < 20000; waited += 5) {
      bool all = true;
      for (int i = 0; i < n_writers; i++) all = all && acknowledged[i] >= since[i] + more;
      if (all) return;
      sleep_ms(5);
    }
  }

  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::atomic<int32_t> acknowledged[n_writers] = {};
  std::vector<std::thread> threads;
};

void make_root(const std::string& config) {
  database db;
  ASSERT_TRUE(db.open(config.c_str()));
  auto root = typed::root<load_root>(db);
  typed::transaction t;
  // All counters are created in one transaction before the writers start, so each thread finds its
  // pair in place.
  for (int i = 0; i < n_writers; i++) root.write()->set(i, typed::make<counter>(), typed::make<counter>());
  ASSERT_TRUE(t.commit());
  db.close();
}

// One backup to restore: how to restore it into a server, and what it must hold.
struct taken_backup {
  std::string what;
  std::string restore;  // a console command, or a shell command with %s for the archiver
  bool through_bakpipe = false;
  // Read before the backup was requested; the restored counters may be higher, not lower.
  acknowledged_values before;
};

const std::string load_parameters = "poolmgr.incremental_map_file_name = \"db.inm\"\n";

// Returns void because ASSERT macros need it; a fatal failure ends this restore only, and the
// caller goes on to the next backup.
void check_restore(const taken_backup& b, const std::string& folder_of_backups) {
  SCOPED_TRACE(b.what);
  archived_server fresh("", load_parameters);
  ASSERT_TRUE(fresh.server.up());
  if (b.through_bakpipe) {
    // The archiver port refuses a restore while the storage is open. A successful bakpipe restore
    // opens it again, so the checks below need no open command.
    ASSERT_TRUE(fresh.command("close", "Database shutdown completed...\n"));
    std::string cmd = b.restore;
    // Plain text replacement, not printf: the address is known only now, since each fresh server
    // picks a free port.
    cmd.replace(cmd.find("%s"), 2, fresh.archiver());
    ASSERT_EQ(shell(cmd), 0) << fresh.server.output();
  } else {
    for (const auto& e : std::filesystem::directory_iterator(folder_of_backups)) {
      const std::string name = e.path().filename().string();
      // A chain needs its .inc header and the .bck file of each part. They go into the server's
      // own folder, where the restore command names them without a path.
      if (name.find(".bck") != std::string::npos || name.find(".inc") != std::string::npos) {
        std::filesystem::copy_file(e.path(), fresh.file(name));
      }
    }
    // The answer to show version marks the point where the console has got through the restore.
    ASSERT_TRUE(fresh.command(b.restore + "\nshow version", "TARVO version")) << fresh.server.output();
  }
  ASSERT_TRUE(fresh.command("checkidx", "checkidx completed.\n")) << fresh.server.output();
  // The completion line has no colon after checkidx, so it does not match; a line with "checkidx:"
  // is taken as a reported problem.
  EXPECT_EQ(fresh.server.output().find("checkidx:"), std::string::npos) << fresh.server.output();
  database db;
  ASSERT_TRUE(db.open(fresh.server.config_file().c_str())) << fresh.server.output();
  {
    auto root = typed::root<load_root>(db);
    for (int i = 0; i < n_writers; i++) {
      // With before = 40, a restored pair 42/42 passes, 42/41 is a torn transaction, and 39/39 has
      // lost a commit.
      const int32_t a = root->get_a(i)->get(), bv = root->get_b(i)->get();
      EXPECT_EQ(a, bv) << "writer " << i << ": a transaction is half applied";
      EXPECT_GE(a, b.before[i]) << "writer " << i << ": an acknowledged commit is missing";
    }
  }
  db.close();
  EXPECT_TRUE(fresh.server.shut_down()) << fresh.server.output();
}

TEST(backup_load_test, backups_under_load_restore_consistent) {
  const char* rounds_text = std::getenv("TARVO_BACKUP_ROUNDS");
  // Unset, zero, negative or non-numeric text all give one round.
  const int rounds = rounds_text != nullptr ? std::max(1, std::atoi(rounds_text)) : 1;
  client_transaction_manager::set_isolation_level(PER_THREAD_TRANSACTION);
  for (int round = 0; round < rounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    archived_server a("", load_parameters);
    ASSERT_TRUE(a.server.up()) << a.server.output();
    const std::string config = a.server.config_file();
    make_root(config);
    std::vector<taken_backup> taken;
    const std::string files = a.server.folder().path() + "/backups";
    std::filesystem::create_directory(files);
    {
      writers w(config);
      auto backup = [&](const std::string& name) {
        // Five new commits from each writer separate this backup from the one before, so the load
        // is running and there are changes to save.
        w.wait_for_progress(w.now(), 5);
        acknowledged_values before = w.now();
        // EXPECT rather than ASSERT, because a lambda that returns a value cannot hold a fatal
        // assertion.
        EXPECT_TRUE(a.command("backup backups/" + name,
                              "Backup to file \"backups/" + name + "\" successfully finished\n"))
            << a.server.output();
        return before;
      };
      // Each kind in a folder of its own, so that a restore sees only its files.
      auto in_folder = [&](const std::string& kind) {
        std::filesystem::create_directory(files + "/" + kind);
        return kind + "/";
      };
      const std::string snap = in_folder("snap") + "snap.bck";
      taken.push_back({"snapshot", "restore snap.bck", false, backup(snap)});
      ASSERT_TRUE(a.command("set transmgr.permanent_backup = 1\nshow version", "TARVO version"));
      const std::string perm = in_folder("perm") + "perm.bck";
      taken.push_back({"permanent", "restore perm.bck", false, backup(perm)});
      // Switched back so that the chain and the stream are taken in the normal mode.
      ASSERT_TRUE(a.command("set transmgr.permanent_backup = 0\nshow version", "TARVO version"));
      const std::string chain = in_folder("chain") + "chain.inc";
      acknowledged_values chain_before;
      // The same header name each time adds a part to the chain. Only the last part's values are
      // kept, since restoring the whole chain must reach them.
      for (int part = 0; part < 3; part++) chain_before = backup(chain);
      taken.push_back({"incremental chain", "restore chain.inc", false, chain_before});
      w.wait_for_progress(w.now(), 5);
      const std::string gz = files + "/stream.gz";
      acknowledged_values before = w.now();
      ASSERT_EQ(shell(quoted(bakpipe_path) + " --backup " + a.archiver() + " | gzip > " + quoted(gz)), 0);
      taken.push_back({"bakpipe | gzip", "zcat " + quoted(gz) + " | " + quoted(bakpipe_path) + " --restore %s",
                       true, before});
      w.wait_for_progress(w.now(), 5);
      // Joined before failures is read, so the count is final; the restores then run without load.
      w.finish();
      EXPECT_EQ(w.failures, 0);
    }
    for (const taken_backup& b : taken) {
      // The bakpipe entry also ends up with "chain", which does no harm: check_restore ignores the
      // folder for it.
      const std::string kind = b.what == "snapshot"    ? "snap"
                               : b.what == "permanent" ? "perm"
                                                       : "chain";
      check_restore(b, files + "/" + kind);
    }
    EXPECT_TRUE(a.server.shut_down()) << a.server.output();
  }
  client_transaction_manager::set_isolation_level(PER_PROCESS_TRANSACTION);
}

}  // namespace
}  // namespace tarvo::testing
