// The configurator in-process: command-line parsing, derived file names, the order in which
// the command line and the parameter files set values, the map-size check.
#include "server/confgrtr.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "capture_console.h"
#include "server/server_parameters.h"
#include "testutil/temp_dir.h"

namespace tarvo {
namespace {

// Command-line parsing, file-name derivation and the map-size check are called directly here,
// while start-up goes through run with the assembly step replaced. The parse helper puts a program
// name in front, so tests list only the real arguments but argument positions still count from
// that name. The ConfgrtrRun fixture writes parameter files into a temporary folder, runs the
// configurator on them and then inspects the server_parameters object it filled.
command_line_status parse(std::vector<const char*> args, command_line& cl) {
  args.insert(args.begin(), "tarvod");
  return parse_command_line(static_cast<int>(args.size()), args.data(), cl);
}

TEST(CommandLine, PositionalArguments) {
  struct row {
    std::vector<const char*> args;
    command_line_status status;
    const char* name;
    int id;
    const char* log;  // null: no console log file
  };
  using st = command_line_status;
  // The identifier may be 0 to 65535, so the rows include both ends and their neighbours -1 and
  // 65536. A missing identifier gives 0, text without a leading number is refused, and "-" as the
  // log name means no log file.
  const row rows[] = {
      {{}, st::usage, "", 0, nullptr},
      {{"db"}, st::ok, "db", 0, nullptr},
      {{"db", "2"}, st::ok, "db", 2, nullptr},
      {{"db", "0", "-"}, st::ok, "db", 0, nullptr},
      {{"db", "3", "trace.log"}, st::ok, "db", 3, "trace.log"},
      {{"db", "2x"}, st::ok, "db", 2, nullptr},  // read like "%d"
      {{"db", "65535"}, st::ok, "db", 65535, nullptr},
      {{"a", "1", "c", "d"}, st::usage, "", 0, nullptr},
      {{"db", "x"}, st::bad_storage_id, "db", 0, nullptr},
      {{"db", "-1"}, st::bad_storage_id, "db", 0, nullptr},
      {{"db", "65536"}, st::bad_storage_id, "db", 0, nullptr},
      {{"db", ""}, st::bad_storage_id, "db", 0, nullptr},
  };
  for (const row& r : rows) {
    command_line cl;
    std::string joined;
    for (const char* a : r.args) joined += std::string(a) + " ";
    SCOPED_TRACE(joined);
    ASSERT_EQ(parse(r.args, cl), r.status);
    if (r.status == st::usage) continue;
    EXPECT_EQ(cl.storage_name, r.name);
    // A bad identifier still leaves the storage name filled in, so the name is checked before this
    // exit and the remaining fields are not.
    if (r.status != st::ok) continue;
    EXPECT_EQ(cl.storage_id, r.id);
    EXPECT_EQ(cl.console_log_file.has_value(), r.log != nullptr);
    if (r.log != nullptr) {
      EXPECT_EQ(*cl.console_log_file, r.log);
    }
  }
}

TEST(CommandLine, OptionsComeOnlyBeforeTheStorageName) {
  command_line cl;
  ASSERT_EQ(parse({"-c", "other.cfg", "-k", "secret", "db"}, cl), command_line_status::ok);
  EXPECT_EQ(cl.general_parameter_file, "other.cfg");
  EXPECT_EQ(cl.cipher_key, "secret");
  // Position in the full argument vector: tarvod is 0, -c is 1, other.cfg is 2, -k is 3 and the
  // key is 4.
  EXPECT_EQ(cl.cipher_key_argument, 4);
  EXPECT_FALSE(cl.batch);
  EXPECT_EQ(cl.storage_name, "db");

  ASSERT_EQ(parse({"-b", "-p", "users.pw", "db", "1"}, cl), command_line_status::ok);
  EXPECT_TRUE(cl.batch);
  EXPECT_EQ(cl.passwd_file, "users.pw");
  // The same cl held "other.cfg" after the previous call, so this also shows that each parse
  // starts again from the defaults.
  EXPECT_EQ(cl.general_parameter_file, "tarvod.cfg");
  EXPECT_EQ(cl.storage_id, 1);

  // After the storage name an option is a positional argument.
  EXPECT_EQ(parse({"db", "-b"}, cl), command_line_status::bad_storage_id);
  ASSERT_EQ(parse({"db", "0", "-b"}, cl), command_line_status::ok);
  EXPECT_EQ(cl.console_log_file, "-b");
  EXPECT_FALSE(cl.batch);
  // A storage name that looks like an option, or an option this program does not have, is a
  // usage error; so is an option that takes the last argument and leaves no storage name.
  EXPECT_EQ(parse({"-b"}, cl), command_line_status::usage);
  EXPECT_EQ(parse({"-x", "db"}, cl), command_line_status::usage);
  EXPECT_EQ(parse({"--verbose", "db", "1"}, cl), command_line_status::usage);
  EXPECT_EQ(parse({"-c", "x"}, cl), command_line_status::usage);
  EXPECT_EQ(parse({"--help"}, cl), command_line_status::help);
  EXPECT_EQ(parse({"-h", "db"}, cl), command_line_status::help);
  EXPECT_EQ(parse({"--version"}, cl), command_line_status::version);
}

// Identifier 0 adds nothing to the name, while any other is appended before the extension: db with
// 2 gives db2.odb. The .cfg name never carries the identifier, so storages with the same base name
// share one database configuration.
TEST(FileNames, DerivedFromStorageNameAndIdentifier) {
  struct row {
    const char* name;
    int id;
    storage_file_names expected;
  };
  const row rows[] = {
      {"db", 0, {"db.cfg", "db.srv", "db.odb", "db.log", "db.his", "db.map", "db.idx"}},
      {"db", 2, {"db.cfg", "db2.srv", "db2.odb", "db2.log", "db2.his", "db2.map", "db2.idx"}},
      {"/srv/x/db",
       12,
       {"/srv/x/db.cfg", "/srv/x/db12.srv", "/srv/x/db12.odb", "/srv/x/db12.log", "/srv/x/db12.his",
        "/srv/x/db12.map", "/srv/x/db12.idx"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    storage_file_names n = derive_storage_file_names(r.name, r.id);
    EXPECT_EQ(n.database_config, r.expected.database_config);
    EXPECT_EQ(n.storage_parameters, r.expected.storage_parameters);
    EXPECT_EQ(n.data, r.expected.data);
    EXPECT_EQ(n.log, r.expected.log);
    EXPECT_EQ(n.history, r.expected.history);
    EXPECT_EQ(n.map, r.expected.map);
    EXPECT_EQ(n.index, r.expected.index);
  }
}

// The extension is matched without regard to case, must end the name and needs something in front
// of it.
TEST(FileNames, MultiSegmentDataFile) {
  EXPECT_TRUE(is_multifile_name("store.MFD"));
  EXPECT_TRUE(is_multifile_name("a.mfd"));
  EXPECT_FALSE(is_multifile_name(".mfd"));
  EXPECT_FALSE(is_multifile_name("store.odb"));
  EXPECT_FALSE(is_multifile_name("store.mfdx"));
}

TEST(MapSizeCheck, WarnsOnlyWhenTheLimitIsBelowWhatTheMapCovers) {
  testing::capture_console out;
  server_parameters p;
  EXPECT_FALSE(check_map_size(p));  // no limit
  // The default map of 8192 Kb covers 256 times its own size, 2097152 Kb. A limit equal to that is
  // still enough, so no warning is due.
  p.memmgr_max_data_file_size = 8192 * 256;
  EXPECT_FALSE(check_map_size(p));
  p.memmgr_max_data_file_size = 1000;
  EXPECT_TRUE(check_map_size(p));
  // The capture has been running since before the first call, so comparing the whole text also
  // proves that the two calls without a warning printed nothing.
  EXPECT_EQ(out.take(),
            "Initial map size of 8192 Kb allows an initial data file of 2097152 Kb, which "
            "exceeds the maximal limit of 1000 Kb; using 2097152 Kb as the maximum instead.\n");
  // A map this large covers more than 32 bits of Kb; the product must not wrap.
  p.memmgr_init_map_file_size = 0x01000000;
  // 0x01000000 is 16777216, and times 256 that is 4294967296, just one above this limit. In 32
  // bits the product would become 0 and the warning would not appear.
  p.memmgr_max_data_file_size = 0xFFFFFFFF;
  EXPECT_TRUE(check_map_size(p));
  EXPECT_NE(out.take().find("allows an initial data file of 4294967296 Kb"), std::string::npos);
}

// docs/tarvod.md shows the synopsis that the program prints.
TEST(TarvodDocs, ShowTheUsage) {
  std::ifstream doc(std::string(TARVO_SOURCE_ROOT) + "/docs/tarvod.md");
  ASSERT_TRUE(doc) << "docs/tarvod.md is missing";
  std::string text((std::istreambuf_iterator<char>(doc)), std::istreambuf_iterator<char>());
  std::string usage = tarvod_usage();
  // Drops everything up to and including the seven characters of "Usage: ". The remainder must
  // appear in the document character for character, so a changed usage text needs the same change
  // there.
  std::string synopsis = usage.substr(usage.find("Usage: ") + 7);
  EXPECT_NE(text.find(synopsis), std::string::npos) << synopsis;
}

// The start-up half of run: the assembly, which a real tarvod test covers, only records that
// it was reached.
class startup_only_confgrtr : public confgrtr {
 public:
  using confgrtr::confgrtr;
  // Returning 0 lets the start-up count as successful, which the test sees as the result of run.
  int assemble() override {
    assembled = true;
    return 0;
  }
  bool assembled = false;
};

class ConfgrtrRun : public ::testing::Test {
 protected:
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir.file(name)) << text;
  }
  // args[0] becomes the program name; the strings are the argument vector itself.
  int run(std::vector<std::string>& args) {
    args.insert(args.begin(), "tarvod");
    std::vector<char*> argv;
    // The pointers are taken only after the program name has been inserted, since the insertion
    // can move the strings. They point into args itself, so whatever run overwrites is visible to
    // the caller afterwards.
    for (std::string& a : args) argv.push_back(a.data());
    // Ends the vector with a null pointer as main receives it; args.size() does not count it.
    argv.push_back(nullptr);
    return configurator.run(static_cast<int>(args.size()), argv.data());
  }
  testutil::temp_dir dir{"confgrtr"};
  testing::capture_console out;
  server_parameters params;
  // Declared after params because it is constructed with a reference to it and must be destroyed
  // first.
  startup_only_confgrtr configurator{params};
};

TEST_F(ConfgrtrRun, CommandLineThenGeneralFileThenStorageFile) {
  // Each value here meets a different rival: the password file is also given as an option, the
  // index size is also set by the storage file, and max_objects is set nowhere else.
  write("general.cfg",
        "server.passwd_file = \"from-general\"\n"
        "memmgr.max_objects = 10\n"
        "memmgr.init_index_file_size = 100\n");
  // The name follows from storage name db and identifier 2; a file called db.srv would belong to
  // identifier 0.
  write("db2.srv",
        "memmgr.init_index_file_size = 200\n"
        "poolmgr.data_file_name = \"store.mfd\"\n"
        "server.ping_interval = 45\n");
  // A separate copy, because the string inside args is overwritten during the run and its length
  // is needed for the last check.
  std::string key = "the-key";
  std::vector<std::string> args = {"-p", "from-command-line",     "-k",           key,
                                   "-c", dir.file("general.cfg"), dir.file("db"), "2"};
  EXPECT_EQ(run(args), 0);
  EXPECT_EQ(params.server_passwd_file, "from-general");  // files come after the options
  EXPECT_EQ(params.poolmgr_cipher_key, "the-key");
  EXPECT_EQ(params.memmgr_max_objects, 10u);
  EXPECT_EQ(params.memmgr_init_index_file_size, 200u);  // the storage file wins
  // A data file name set in the storage file is kept, while the log and index names, which no file
  // sets, come from the storage name and identifier.
  EXPECT_EQ(params.poolmgr_data_file_name, "store.mfd");
  EXPECT_EQ(params.transmgr_log_file_name, dir.file("db2.log"));
  EXPECT_EQ(params.memmgr_index_file_name, dir.file("db2.idx"));
  EXPECT_EQ(params.server_admin_telnet_port, "");
  EXPECT_EQ(params.transmgr_replication_node, "");
  // The ping interval of 45 from the storage file also becomes the connection read timeout, which
  // lives outside params.
  EXPECT_EQ(connection_read_timeout(), 45u);
  EXPECT_EQ(configurator.storage_id(), 2);
  EXPECT_EQ(configurator.file_names().database_config, dir.file("db.cfg"));
  EXPECT_TRUE(configurator.assembled);
  EXPECT_EQ(out.text().find("the-key"), std::string::npos);
  // Index 4 counts the inserted program name. The seven characters are replaced in place by zero
  // bytes, so the length stays the same.
  EXPECT_EQ(args[4], std::string(key.size(), '\0'));  // wiped from the process list
  // The timeout is shared by the whole process, so it is put back to keep later tests from
  // inheriting 45.
  set_connection_read_timeout(0);
}

}  // namespace
}  // namespace tarvo
