// Backup and restore of a real tarvod: the console's backup, stop and restore with their
// messages, an incremental chain, the archiver port against netcat, bakpipe's command line,
// and a disk that fills during a backup.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "backup_fixture.h"
#include "support/socket.h"

namespace tarvo::testing {
namespace {

constexpr uint32_t small = 200;

TEST(backup_process_test, console_backup_stop_and_restore) {
  archived_server a;
  ASSERT_TRUE(a.server.up()) << a.server.output();
  counters w(a.server.address());
  ASSERT_TRUE(w.ok);
  const uint32_t x = w.create(small);
  ASSERT_TRUE(w.write(x, 11, small));
  ASSERT_TRUE(a.command("backup one.bck", "Backup to file \"one.bck\" successfully finished\n"))
      << a.server.output();
  ASSERT_TRUE(w.write(x, 12, small));  // not in the backup

  // A backup that waits for its start is shown, blocks a second one, and is stopped.
  ASSERT_TRUE(a.command("backup wait.bck 60", "Backup started\n"));
  EXPECT_TRUE(a.command("show servers", "Active backup process to file 'wait.bck'\n"));
  EXPECT_TRUE(a.command("backup other.bck", "Backup is already started\n"));
  EXPECT_TRUE(a.command("stop backup", "Backup to file \"wait.bck\" abnormally finished\n"))
      << a.server.output();
  EXPECT_TRUE(a.command("stop backup", "No backup process is active\n"));

  archived_server b;
  ASSERT_TRUE(b.server.up());
  ASSERT_TRUE(b.command("restore " + a.file("one.bck") + "\nshow version", "TARVO version"))
      << b.server.output();
  counters r(b.server.address());
  ASSERT_TRUE(r.ok) << b.server.output();
  EXPECT_EQ(r.read(x), 11);
  EXPECT_TRUE(b.command("checkidx", "checkidx completed.\n"));
  EXPECT_EQ(b.server.output().find("checkidx:"), std::string::npos) << b.server.output();
  r.c.close();
  w.c.close();
  EXPECT_TRUE(b.server.shut_down()) << b.server.output();
  EXPECT_TRUE(a.server.shut_down()) << a.server.output();
}

TEST(backup_process_test, incremental_chain_restores_part_by_part) {
  archived_server a("", "poolmgr.incremental_map_file_name = \"db.inm\"\n");
  ASSERT_TRUE(a.server.up()) << a.server.output();
  counters w(a.server.address());
  ASSERT_TRUE(w.ok);
  std::vector<uint32_t> objects;
  for (int i = 0; i < 30; i++) {
    objects.push_back(w.create(3000));
    ASSERT_TRUE(w.write(objects.back(), 1, 3000));
  }
  for (uint32_t part = 1; part <= 3; part++) {
    ASSERT_TRUE(w.write(objects[part], 100 + part, 3000));
    ASSERT_TRUE(a.command("backup chain.inc", "Backup to file \"chain.inc\" successfully finished\n"))
        << a.server.output();
  }
  const std::string header = read_file(a.file("chain.inc"));
  ASSERT_EQ(std::count(header.begin(), header.end(), '\n'), 3) << header;
  EXPECT_EQ(header.substr(0, 2), "1 ");
  // Part 1 holds every page; parts 2 and 3 only those written since the part before.
  const size_t all = page_section_pages(read_file(a.file("chain-1.bck")));
  EXPECT_GT(all, 20u);
  for (const char* later : {"chain-2.bck", "chain-3.bck"}) {
    const size_t pages = page_section_pages(read_file(a.file(later)));
    EXPECT_GE(pages, 1u) << later;
    EXPECT_LE(pages, 3u) << later << " of " << all;
  }

  archived_server b("", "poolmgr.incremental_map_file_name = \"db.inm\"\n");
  ASSERT_TRUE(b.server.up());
  for (const char* name : {"chain-1.bck", "chain-2.bck", "chain-3.bck", "chain.inc"}) {
    std::filesystem::copy_file(a.file(name), b.file(name));
  }
  ASSERT_TRUE(b.command("restore chain.inc\nshow version", "TARVO version")) << b.server.output();
  counters r(b.server.address());
  ASSERT_TRUE(r.ok) << b.server.output();
  for (uint32_t part = 1; part <= 3; part++) EXPECT_EQ(r.read(objects[part]), 100 + part);
  EXPECT_EQ(r.read(objects[20]), 1);
  r.c.close();
  w.c.close();
  EXPECT_TRUE(b.server.shut_down()) << b.server.output();

  // A header line that skips a part number is reported, and the restore ends the server.
  archived_server c;
  ASSERT_TRUE(c.server.up());
  write_file(c.server.folder().path(), "bad.inc", "1 5\n3 9\n");
  c.server.process().send("restore bad.inc\n");
  EXPECT_TRUE(c.server.saw("Corrupted incremental backup header file bad.inc\n"));
  EXPECT_TRUE(c.server.saw("Database restore from backup file bad.inc failed\n"));
  EXPECT_EQ(c.server.process().wait_exit(20000), 0);
  EXPECT_TRUE(a.server.shut_down()) << a.server.output();
}

// A restore whose sender stalls ends after the stall limit (server.send_timeout) and gives
// the storage back to the administrator; so does a connection that never names its operation.
TEST(backup_process_test, archiver_port_stalled_peers_time_out) {
  archived_server a("", "server.send_timeout = 2\n");
  ASSERT_TRUE(a.server.up()) << a.server.output();
  ASSERT_TRUE(a.command("close", "Database shutdown completed...\n")) << a.server.output();
  auto silent = socket_t::connect(a.archiver(), sck_global);
  ASSERT_TRUE(silent->is_ok());
  auto stalled = socket_t::connect(a.archiver(), sck_global);
  ASSERT_TRUE(stalled->is_ok());
  ASSERT_TRUE(stalled->write("r\0\0\0", 4));  // the operation and part of the first section
  EXPECT_TRUE(a.server.saw("bakpipe connection: could not read operation."));
  EXPECT_TRUE(a.server.saw("bakpipe restore initiated\n")) << a.server.output();
  // open waits for the restore, which holds the storage, until it gives up.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(a.command("open", "TARVO server started...\n", 15000)) << a.server.output();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_TRUE(a.server.saw("nothing received for 2 seconds")) << a.server.output();
  EXPECT_TRUE(a.server.saw("bakpipe restore failed\n")) << a.server.output();
  counters w(a.server.address());
  ASSERT_TRUE(w.ok) << a.server.output();
  const uint32_t x = w.create(small);
  EXPECT_TRUE(w.write(x, 5, small));
  w.c.close();
  EXPECT_TRUE(a.server.shut_down()) << a.server.output();
}

TEST(backup_process_test, archiver_port_against_netcat) {
  archived_server a;
  ASSERT_TRUE(a.server.up());
  ASSERT_TRUE(a.server.saw("bakpipe waiting on port :" + std::to_string(a.archiver_port)))
      << a.server.output();
  counters w(a.server.address());
  ASSERT_TRUE(w.ok);
  const uint32_t x = w.create(small);
  ASSERT_TRUE(w.write(x, 21, small));
  const std::string nc = "nc -N 127.0.0.1 " + std::to_string(a.archiver_port);

  EXPECT_EQ(shell("printf x | " + nc + " > /dev/null"), 0);
  EXPECT_TRUE(a.server.saw("bakpipe connection: unrecognized operation x received.\n"));
  EXPECT_EQ(shell(nc + " < /dev/null > /dev/null"), 0);
  EXPECT_TRUE(a.server.saw("bakpipe connection: could not read operation."));

  // 'r' on an open storage is refused and touches nothing.
  ASSERT_TRUE(a.command("checkidx", "checkidx completed.\n"));
  const auto before = storage_files(a.server.folder().path());
  (void)shell("printf r | " + nc + " > /dev/null 2>&1");
  EXPECT_TRUE(a.server.saw("bakpipe restore failed: Restore is possible only for closed server.\n"));
  EXPECT_TRUE(storage_files(a.server.folder().path()) == before);

  // A second 'b' while a backup waits for its start is refused with a reset.
  ASSERT_TRUE(a.command("backup wait.bck 60", "Backup started\n"));
  (void)shell("printf b | " + nc + " > /dev/null 2>&1");
  EXPECT_TRUE(a.server.saw("bakpipe backup refused: a backup is already running\n"));
  ASSERT_TRUE(a.command("stop backup", "abnormally finished\n"));

  // A stream saved from 'b' restores through the console.
  const std::string saved = a.file("nc.bck");
  ASSERT_EQ(shell("printf b | " + nc + " > " + quoted(saved)), 0);
  EXPECT_TRUE(a.server.saw("bakpipe backup completed\n"));
  archived_server b;
  ASSERT_TRUE(b.server.up());
  ASSERT_TRUE(b.command("restore " + saved + "\nshow version", "TARVO version")) << b.server.output();
  counters r(b.server.address());
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.read(x), 21);
  r.c.close();
  w.c.close();
  EXPECT_TRUE(b.server.shut_down());
  EXPECT_TRUE(a.server.shut_down()) << a.server.output();
}

TEST(backup_process_test, shutdown_waits_for_a_bakpipe_backup) {
  archived_server a;
  ASSERT_TRUE(a.server.up());
  counters w(a.server.address());
  ASSERT_TRUE(w.ok);
  // More than the socket buffers hold, so that the backup waits for its reader.
  for (int i = 0; i < 24; i++) ASSERT_TRUE(w.write(w.create(1 << 20), uint32_t(i), 1 << 20));
  w.c.close();
  std::unique_ptr<socket_t> s = socket_t::connect(a.archiver(), sck_global, 5, 1);
  ASSERT_TRUE(s->is_ok());
  ASSERT_TRUE(s->write("b", 1));
  ASSERT_TRUE(a.server.saw("bakpipe backup initiated\n"));
  // The backup is under way once its first bytes arrive; a shutdown before that refuses it.
  std::string stream;
  std::vector<char> buffer(1 << 20);
  {
    const ptrdiff_t n = s->read(buffer.data(), 1, buffer.size(), 20);
    ASSERT_GT(n, 0) << a.server.output();
    stream.append(buffer.data(), size_t(n));
  }
  a.server.process().send("shutdown\n");
  ASSERT_TRUE(a.server.saw("Waiting for termination of current backup\n")) << a.server.output();
  EXPECT_EQ(a.server.process().wait_exit(300), -1);  // still waiting
  for (;;) {
    ptrdiff_t n = s->read(buffer.data(), 1, buffer.size(), 20);
    if (n <= 0) break;
    stream.append(buffer.data(), size_t(n));
  }
  EXPECT_GT(stream.size(), 24u << 20);
  EXPECT_EQ(a.server.process().wait_exit(20000), 0);
  EXPECT_TRUE(a.server.saw("Backup terminated\n"));
  EXPECT_TRUE(a.server.saw("bakpipe backup completed\n"));
}

TEST(backup_process_test, bakpipe_command_line) {
  const std::string usage_head = "Usage: " + bakpipe_path + " --backup/--restore port [file]\n";
  testutil::temp_dir dir("bakpipe");
  const std::string out = dir.file("out"), err = dir.file("err");
  auto run = [&](const std::string& args) {
    return shell(quoted(bakpipe_path) + " " + args + " > " + out + " 2> " + err);
  };
  // One argument: the usage, exit 0, and no connection attempt (there is no address).
  EXPECT_EQ(run("--backup"), 0);
  EXPECT_EQ(read_file(out).rfind(usage_head, 0), 0u) << read_file(out);
  EXPECT_NE(read_file(out).find("   . zcat some_backup_file_bak.gz | bakpipe --restore"),
            std::string::npos);
  EXPECT_EQ(run("--help"), 0);
  EXPECT_EQ(read_file(out).rfind(usage_head, 0), 0u);
  EXPECT_EQ(run("--version"), 0);
  EXPECT_EQ(read_file(out), "bakpipe 0.1\n");
  EXPECT_EQ(run(""), 2);
  EXPECT_EQ(read_file(err).rfind(usage_head, 0), 0u);
  EXPECT_EQ(run("--backup a b c"), 2);
  EXPECT_EQ(run("--backup nosuchhost.invalid:1"), 255);
  EXPECT_EQ(read_file(err), "Could not connect to \"nosuchhost.invalid:1\".\n\n");

  // A fake archiver records the operation byte and answers with what is no backup: the
  // stream is incomplete and its file removed.
  const std::string fake = "127.0.0.1:" + std::to_string(free_port());
  std::thread fake_archiver([&] {
    (void)shell("printf 'not a backup' | nc -N -l " + fake.substr(0, fake.find(':')) + " " +
                fake.substr(fake.find(':') + 1) + " > " + dir.file("op"));
  });
  EXPECT_EQ(run("--backup " + fake + " " + dir.file("fake.bck")), 248);
  fake_archiver.join();
  EXPECT_EQ(read_file(dir.file("op")), "b");
  EXPECT_FALSE(std::filesystem::exists(dir.file("fake.bck")));
  EXPECT_EQ(read_file(err), "Backup stream from \"" + fake + "\" is incomplete.\n\n");

  archived_server a;
  ASSERT_TRUE(a.server.up());
  counters w(a.server.address());
  ASSERT_TRUE(w.ok);
  const uint32_t x = w.create(small);
  ASSERT_TRUE(w.write(x, 31, small));
  w.c.close();
  const std::string port = a.archiver();
  // An unknown first argument connects and drops the connection.
  EXPECT_EQ(run("--sideways " + port), 2);
  EXPECT_TRUE(a.server.saw("bakpipe connection: could not read operation."));
  EXPECT_EQ(run("--restore " + port + " " + dir.file("missing")), 252);
  EXPECT_EQ(read_file(err), "Could not open file \"" + dir.file("missing") + "\" for reading.\n\n");

  const std::string saved = dir.file("b.bck");
  ASSERT_EQ(run("--backup " + port + " " + saved), 0) << read_file(err);
  EXPECT_EQ(std::filesystem::status(saved).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Against the open storage: refused.
  EXPECT_EQ(run("--restore " + port + " " + saved), 249);
  EXPECT_EQ(read_file(err), "Restore failed; storage not closed?\n\n");

  // Closed: a damaged stream on standard input is refused and the storage stays closed; the
  // saved one restores and opens it.
  ASSERT_TRUE(a.command("close", "Database shutdown completed...\n"));
  std::string damaged = read_file(saved);
  damaged[damaged.size() / 2] = char(damaged[damaged.size() / 2] ^ 0x10);
  write_file(dir.path(), "damaged.bck", damaged);
  EXPECT_EQ(shell(quoted(bakpipe_path) + " --restore " + port + " < " + dir.file("damaged.bck") +
                  " 2> " + err),
            249);
  EXPECT_TRUE(a.server.saw("bakpipe restore failed\n"));
  EXPECT_TRUE(a.command("show", "Server is not opened\n"));
  EXPECT_EQ(shell(quoted(bakpipe_path) + " --restore " + port + " < " + quoted(saved) + " 2> " + err), 0)
      << read_file(err) << a.server.output();
  counters r(a.server.address());
  ASSERT_TRUE(r.ok) << a.server.output();
  EXPECT_EQ(r.read(x), 31);
  r.c.close();
  EXPECT_TRUE(a.server.shut_down()) << a.server.output();
}

// A small tmpfs for the backup target, when this machine lets the test mount one.
struct small_disk {
  explicit small_disk(const char* size) {
    mounted = mount("tmpfs", dir.path().c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
  }
  ~small_disk() {
    if (mounted) umount2(dir.path().c_str(), MNT_DETACH);
  }
  testutil::temp_dir dir{"smalldisk"};
  bool mounted = false;
};

TEST(backup_process_test, full_disk_fails_the_backup_and_the_server_serves_on) {
  small_disk disk("1m");
  if (!disk.mounted) GTEST_SKIP() << "cannot mount a tmpfs here";
  archived_server a;
  ASSERT_TRUE(a.server.up());
  counters w(a.server.address());
  ASSERT_TRUE(w.ok);
  for (int i = 0; i < 4; i++) ASSERT_TRUE(w.write(w.create(1 << 20), uint32_t(i), 1 << 20));
  const std::string target = disk.dir.file("full.bck");
  ASSERT_TRUE(a.command("backup " + target, "Backup to file \"" + target + "\" abnormally finished\n"))
      << a.server.output();
  EXPECT_TRUE(a.server.saw("Failed to write")) << a.server.output();
  const uint32_t x = w.create(small);
  EXPECT_TRUE(w.write(x, 5, small));
  EXPECT_EQ(w.read(x), 5);

  // bakpipe removes what it wrote of a backup that does not fit.
  const std::string partial = disk.dir.file("partial.bck");
  EXPECT_EQ(shell(quoted(bakpipe_path) + " --backup " + a.archiver() + " " + partial + " 2>/dev/null"), 253);
  EXPECT_FALSE(std::filesystem::exists(partial));
  w.c.close();
  EXPECT_TRUE(a.server.shut_down()) << a.server.output();
}

}  // namespace
}  // namespace tarvo::testing
