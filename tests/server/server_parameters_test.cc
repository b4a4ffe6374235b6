// Parameter table, line syntax, parameter files and the run-time set path.
#include "server/server_parameters.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "capture_console.h"
#include "testutil/temp_dir.h"

namespace tarvo {
namespace {

// Records what the set path hands to the managers; refuses everything when told to.
class recording_target : public runtime_settings_target {
 public:
  // The call is recorded before the answer is given, so a test can tell a value the target refused
  // from one that never reached it.
  bool apply(runtime_setting s, uint64_t value) override {
    calls.emplace_back(s, value);
    return accept;
  }
  std::vector<std::pair<runtime_setting, uint64_t>> calls;
  bool accept = true;
};

// One input line with its expected result. When `ok` is false the remaining fields are not
// compared. When `str_value` is null the parameter is an integer and `int_value` counts; otherwise
// only the string does.
struct parse_case {
  const char* line;
  bool ok;
  const char* name;  // expected parameter, null for a blank/comment line or a bad line
  uint32_t int_value;
  const char* str_value;
};

// Integers may run from -2147483648 to 4294967295, and negative ones wrap to 32 unsigned bits, so
// -1 is stored as 4294967295 and -2147483648 as 0x80000000. One step past either end makes the
// line bad. A leading 0 means octal, so 010 gives 8.
TEST(ParseParameter, LineSyntax) {
  const parse_case cases[] = {
      // blank and comment lines
      {"", true, nullptr, 0, nullptr},
      {"\n", true, nullptr, 0, nullptr},
      {" \t \n", true, nullptr, 0, nullptr},
      {"    # memmgr.max_objects = 5\n", true, nullptr, 0, nullptr},
      // integers: "%i" forms, any case, text before "=" skipped, text after the number ignored
      {"memmgr.gc_init_timeout = 0x10\n", true, "memmgr.gc_init_timeout", 16, nullptr},
      {"MEMMGR.GC_INIT_TIMEOUT=0x10", true, "memmgr.gc_init_timeout", 16, nullptr},
      {"objmgr.lock_timeout junk = 5\n", true, "objmgr.lock_timeout", 5, nullptr},
      {"\tmemmgr.max_objects\t=\t010\n", true, "memmgr.max_objects", 8, nullptr},
      {"memmgr.init_map_file_size = 16384 Kb\n", true, "memmgr.init_map_file_size", 16384, nullptr},
      {"transmgr.logging_enabled = 0\n", true, "transmgr.logging_enabled", 0, nullptr},
      {"server.remote.connections = +1\n", true, "server.remote.connections", 1, nullptr},
      {"memmgr.max_objects = 4294967295\n", true, "memmgr.max_objects", 4294967295u, nullptr},
      {"memmgr.max_objects = -1\n", true, "memmgr.max_objects", 4294967295u, nullptr},
      {"memmgr.max_objects = -2147483648\n", true, "memmgr.max_objects", 0x80000000u, nullptr},
      // strings: the text between the first two quotes after "="
      {"transmgr.log_file_name = \"other.log\"\n", true, "transmgr.log_file_name", 0, "other.log"},
      {"server.admin_telnet_port = at \"host:2323\" tail\n", true, "server.admin_telnet_port", 0,
       "host:2323"},
      {"transmgr.replication_node = \"\"\n", true, "transmgr.replication_node", 0, ""},
      {"poolmgr.data_file_name = \"a = b.odb\"\n", true, "poolmgr.data_file_name", 0, "a = b.odb"},
      // bad lines
      {"memmgr.max_objects\n", false, nullptr, 0, nullptr},
      {"memmgr.max_objects 5\n", false, nullptr, 0, nullptr},
      {"memmgr.max_objects", false, nullptr, 0, nullptr},
      {"= 5\n", false, nullptr, 0, nullptr},
      {"memmgr.no_such_thing = 5\n", false, nullptr, 0, nullptr},
      {"memmgr.max_objects_x = 5\n", false, nullptr, 0, nullptr},
      {"memmgr.max_objects = many\n", false, nullptr, 0, nullptr},
      {"memmgr.max_objects =\n", false, nullptr, 0, nullptr},
      {"memmgr.max_objects = - 5\n", false, nullptr, 0, nullptr},
      {"memmgr.max_objects = 4294967296\n", false, nullptr, 0, nullptr},
      {"memmgr.max_objects = 0x100000000\n", false, nullptr, 0, nullptr},
      {"memmgr.max_objects = -2147483649\n", false, nullptr, 0, nullptr},
      {"transmgr.log_file_name = other.log\n", false, nullptr, 0, nullptr},
      {"transmgr.log_file_name = \"other.log\n", false, nullptr, 0, nullptr},
  };
  for (const parse_case& c : cases) {
    SCOPED_TRACE(c.line);
    parsed_parameter p = parse_parameter(c.line);
    EXPECT_EQ(p.ok, c.ok);
    if (!c.ok) continue;
    // Blank and comment lines are good lines with a null descriptor, so a caller must test the
    // descriptor as well as `ok` before it stores anything.
    if (c.name == nullptr) {
      EXPECT_EQ(p.descriptor, nullptr);
      continue;
    }
    ASSERT_NE(p.descriptor, nullptr);
    EXPECT_STREQ(p.descriptor->name, c.name);
    // An expected empty string is still a non-null pointer, so the `""` case is compared as a
    // string and not as an integer.
    if (c.str_value != nullptr) {
      EXPECT_EQ(p.str_value, c.str_value);
    } else {
      EXPECT_EQ(p.int_value, c.int_value);
    }
  }
}

TEST(ParameterTable, DefaultsAndShape) {
  auto table = parameter_table();
  // A new parameter changes this count, and also the 50 lines expected by the ShowSettings test,
  // which leaves out the two secret parameters.
  ASSERT_EQ(table.size(), 52u);
  std::set<std::string> names;
  for (const parameter_descriptor& d : table) {
    SCOPED_TRACE(d.name);
    EXPECT_TRUE(names.insert(d.name).second) << "duplicate name";
    // Exactly one of the two member pointers is set, which decides whether the row is an integer
    // or a string.
    EXPECT_NE(d.int_value == nullptr, d.str_value == nullptr);
    // The run-time target takes only a uint64_t, so a string parameter has no way to be set while
    // the server runs.
    if (!d.is_integer()) {
      EXPECT_FALSE(d.settable());
    }
    // Addresses are compared, not contents: the lookup must return the very row that
    // parameter_table() exposes, not a copy of it.
    EXPECT_EQ(find_parameter(d.name), &d);
  }
  server_parameters p;
  EXPECT_EQ(p.memmgr_init_map_file_size, 8192u);
  EXPECT_EQ(p.transmgr_max_log_size_for_backup, 1073741824u);
  EXPECT_EQ(p.objmgr_lock_timeout, 600u);
  EXPECT_EQ(p.server_cluster_size, 512u);
  EXPECT_EQ(p.memmgr_gc_response_timeout, 86400u);
  EXPECT_FALSE(p.poolmgr_cipher_key.has_value());
  // One integer and one optional string are moved off their defaults first; otherwise a reset that
  // did nothing would pass too.
  p.memmgr_max_objects = 7;
  p.server_passwd_file = "pw";
  p.reset_to_defaults();
  EXPECT_EQ(p.memmgr_max_objects, 0u);
  EXPECT_FALSE(p.server_passwd_file.has_value());
}

// Every run-time setting is reached by exactly one parameter, which belongs to the manager
// its name says, and the value arrives converted (Kb to bytes, flags to 0/1).
TEST(ParameterTable, SettersReachEachSettingOnce) {
  // No pool manager prefix is listed, because none of its parameters can be set at run time. If
  // one became settable, at() below would throw and the test would fail until an owner is added
  // here.
  const std::map<std::string, setting_owner> owner_by_prefix = {
      {"memmgr.", setting_owner::memory_manager},
      {"transmgr.", setting_owner::transaction_manager},
      {"objmgr.", setting_owner::object_manager},
      {"server.", setting_owner::storage_server},
  };
  std::set<runtime_setting> seen;
  for (const parameter_descriptor& d : parameter_table()) {
    // The ping interval goes to the connection read timeout and not to the target, so it would
    // fail the check for one recorded call. It has its own test below.
    if (!d.settable() || std::string(d.name) == "server.ping_interval") continue;
    SCOPED_TRACE(d.name);
    recording_target target;
    // The value 3 tells the three conversions apart: a Kb parameter must arrive as 3072, a flag as
    // 1 and anything else as 3.
    ASSERT_TRUE(d.set(target, 3));
    ASSERT_EQ(target.calls.size(), 1u);
    auto [setting, value] = target.calls[0];
    EXPECT_TRUE(seen.insert(setting).second) << "setting reached twice";
    std::string name = d.name;
    // The prefix keeps its dot, so "memmgr.max_objects" is looked up as "memmgr.".
    EXPECT_EQ(owner_of(setting), owner_by_prefix.at(name.substr(0, name.find('.') + 1)));
    std::string unit = d.unit;
    uint64_t expected = unit == "Kb" ? 3 * 1024 : unit == "flag" ? 1 : 3;
    EXPECT_EQ(value, expected);
  }
  // Since repeats are reported above, this also fixes the number of settable parameters, the ping
  // interval aside, at 25.
  EXPECT_EQ(seen.size(), 25u);
}

TEST(SetAtRunTime, ConvertsStoresAndReports) {
  // `passed` is the converted value the target receives, while `stored` is the number as written
  // in the line. For "gc_init_allocated = 2" these are 2048 and 2; for "logging_enabled = 7" they
  // are 1 and 7.
  struct set_case {
    const char* line;
    runtime_setting setting;
    uint64_t passed;
    uint32_t stored;
  };
  const set_case cases[] = {
      {"memmgr.gc_init_allocated = 2\n", runtime_setting::gc_init_allocated, 2048, 2},
      // 4 Tb in Kb does not wrap when it becomes bytes
      {"memmgr.max_data_file_size = 4194304\n", runtime_setting::max_data_file_size, 4294967296ull,
       4194304},
      {"memmgr.gc_init_idle_period = 30\n", runtime_setting::gc_init_idle_period, 30, 30},
      {"transmgr.logging_enabled = 7\n", runtime_setting::logging_enabled, 1, 7},
      {"server.local_access_for_all = 0\n", runtime_setting::local_access_for_all, 0, 0},
      {"OBJMGR.LOCK_TIMEOUT = 0x3c\n", runtime_setting::lock_timeout, 60, 60},
  };
  for (const set_case& c : cases) {
    SCOPED_TRACE(c.line);
    // A new console, parameter set and target for each case, so the empty output and the single
    // call belong to this line alone.
    testing::capture_console out;
    server_parameters params;
    recording_target target;
    set_result r = set_parameter_at_run_time(params, target, c.line);
    EXPECT_EQ(r, set_result::done);
    EXPECT_EQ(out.text(), "");
    ASSERT_EQ(target.calls.size(), 1u);
    EXPECT_EQ(target.calls[0].first, c.setting);
    EXPECT_EQ(target.calls[0].second, c.passed);
    // The line is parsed again only to find its descriptor, whose member pointer then picks the
    // field to read from `params`.
    parsed_parameter p = parse_parameter(c.line);
    EXPECT_EQ(params.*p.descriptor->int_value, c.stored);
  }
}

TEST(SetAtRunTime, RefusalsKeepTheOldValue) {
  testing::capture_console out;
  server_parameters params;
  recording_target target;

  // Both names are known but have no run-time setter, so the result is file_only and not invalid,
  // and the defaults stay.
  EXPECT_EQ(set_parameter_at_run_time(params, target, "poolmgr.page_pool_size = 100\n"),
            set_result::file_only);
  EXPECT_EQ(params.poolmgr_page_pool_size, 4096u);
  EXPECT_EQ(set_parameter_at_run_time(params, target, "transmgr.log_file_name = \"x.log\"\n"),
            set_result::file_only);
  EXPECT_FALSE(params.transmgr_log_file_name.has_value());
  // take() returns the text gathered so far and empties the console, so each comparison sees only
  // the messages since the previous one.
  EXPECT_EQ(out.take(),
            "This parameter should be set in configuration file\n"
            "This parameter should be set in configuration file\n");

  // Two ways to be invalid: an unknown name fails to parse, while a blank line parses well but
  // names no parameter. The message shows the line without its own newline.
  EXPECT_EQ(set_parameter_at_run_time(params, target, "memmgr.bogus = 1\n"), set_result::invalid);
  EXPECT_EQ(set_parameter_at_run_time(params, target, "\n"), set_result::invalid);
  EXPECT_EQ(out.take(), "Invalid set instruction: memmgr.bogus = 1\nInvalid set instruction: \n");

  // The memory manager keeps this byte count in 32 bits: 4 Gb or more is refused, not wrapped.
  EXPECT_EQ(set_parameter_at_run_time(params, target, "memmgr.gc_init_allocated = 4194304\n"),
            set_result::refused);
  EXPECT_EQ(out.take(), "Invalid value of parameter: 4194304\n");
  EXPECT_EQ(params.memmgr_gc_init_allocated, 1024u);
  // None of the refusals so far reached the target: the byte count is checked before the setting
  // is applied.
  EXPECT_TRUE(target.calls.empty());
  // The largest Kb value that fits: 4194303 * 1024 = 4294966272, just below 2^32. One Kb more is
  // the refused case above.
  EXPECT_EQ(set_parameter_at_run_time(params, target, "memmgr.gc_init_min_allocated = 4194303"),
            set_result::done);
  ASSERT_EQ(target.calls.size(), 1u);
  EXPECT_EQ(target.calls[0].second, 4194303ull * 1024);
  // Cleared so that the count at the end covers only the call the target refuses.
  target.calls.clear();

  // From here the refusal comes from the target itself. The value is stored only after the target
  // accepts it, so the lock timeout stays at 600 although the call was made. The message prints
  // the wrapped value, 4294967295, and not -1.
  target.accept = false;
  EXPECT_EQ(set_parameter_at_run_time(params, target, "objmgr.lock_timeout = -1\n"),
            set_result::refused);
  EXPECT_EQ(out.take(), "Invalid value of parameter: 4294967295\n");
  EXPECT_EQ(params.objmgr_lock_timeout, 600u);
  EXPECT_TRUE(target.calls.size() == 1);
}

TEST(SetAtRunTime, PingIntervalBecomesTheConnectionReadTimeout) {
  testing::capture_console out;
  server_parameters params;
  recording_target target;
  EXPECT_EQ(set_parameter_at_run_time(params, target, "server.ping_interval = 30\n"),
            set_result::done);
  EXPECT_EQ(connection_read_timeout(), 30u);
  EXPECT_EQ(params.server_ping_interval, 30u);
  // The interval bypasses the target, yet is still stored in the parameters like any other
  // setting.
  EXPECT_TRUE(target.calls.empty());
  // The read timeout belongs to the whole process and not to `params`, so it is put back to 0 to
  // keep it from affecting later tests.
  set_connection_read_timeout(0);
}

TEST(SetAtRunTime, SecretsAreNotEchoed) {
  testing::capture_console out;
  server_parameters params;
  recording_target target;
  // The value has no quotes, so this string parameter fails to parse and takes the path that
  // prints the offending line. For a secret, everything after the name is replaced by ***.
  EXPECT_EQ(set_parameter_at_run_time(params, target, "server.admin_password = hunter2\n"),
            set_result::invalid);
  EXPECT_EQ(out.take(), "Invalid set instruction: server.admin_password ***\n");
}

// Each test gets its own folder, console and default parameters, so a file read in one test leaves
// nothing behind for the next.
class ParameterFile : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& text) {
    std::string path = dir.file(name);
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is returned. Binary mode keeps "\r\n" as written on any platform.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  testutil::temp_dir dir{"params"};
  testing::capture_console out;
  server_parameters params;
};

TEST_F(ParameterFile, GoodBadCommentedAndMixedCaseLines) {
  // Starts from a non-default name, so the later check shows that the good line replaced it and
  // that the unquoted line after it changed nothing.
  params.transmgr_log_file_name = "db.log";
  std::string path = write("tarvod.cfg",
                           "# general parameters\n"
                           "\n"
                           "   # indented comment\n"
                           "Memmgr.Init_Map_File_Size = 16384\n"
                           "transmgr.log_file_name = \"/var/tarvo/db.log\"\n"
                           "transmgr.log_file_name = plain.log\n"
                           "memmgr.max_objects\n"
                           "no.such.parameter = 1\n"
                           "objmgr.lock_timeout junk = 5\r\n"
                           "poolmgr.cipher_key = \"unterminated\n"
                           "server.cluster_size = 0x400");
  // The result is the number of bad lines: the unquoted name, the missing "=", the unknown
  // parameter and the open quote. Reading goes on after each of them, and the last line counts
  // even without a newline.
  EXPECT_EQ(read_parameter_file(params, path), 4);
  // Each bad line is reported in file order, without its newline. The cipher key line is masked,
  // since a mistyped secret must not end up in the output.
  EXPECT_EQ(out.text(), "Incorrect string in " + path +
                          " configuration file: transmgr.log_file_name = "
                          "plain.log\n"
                          "Incorrect string in " +
                          path +
                          " configuration file: memmgr.max_objects\n"
                          "Incorrect string in " +
                          path +
                          " configuration file: no.such.parameter = 1\n"
                          "Incorrect string in " +
                          path + " configuration file: poolmgr.cipher_key ***\n");
  EXPECT_EQ(params.memmgr_init_map_file_size, 16384u);
  EXPECT_EQ(params.transmgr_log_file_name, "/var/tarvo/db.log");
  // Neither the word before "=" nor the carriage return after the number disturbs the value.
  EXPECT_EQ(params.objmgr_lock_timeout, 5u);
  EXPECT_EQ(params.server_cluster_size, 1024u);
  EXPECT_EQ(params.memmgr_max_objects, 0u);
  EXPECT_FALSE(params.poolmgr_cipher_key.has_value());
}

TEST_F(ParameterFile, LaterValuesReplaceEarlierOnesAndMissingFilesAreSilent) {
  std::string general = write("a.cfg", "server.passwd_file = \"one\"\nmemmgr.max_objects = 1\n");
  std::string storage = write("a.srv", "server.passwd_file = \"two\"\n");
  // Files are read into the same parameters in turn, so the order of calls decides which value
  // wins. The second file does not mention max_objects, so the 1 from the first one stays.
  EXPECT_EQ(read_parameter_file(params, general), 0);
  EXPECT_EQ(read_parameter_file(params, storage), 0);
  // A missing file counts as no bad lines, prints nothing and leaves the values read before it
  // alone.
  EXPECT_EQ(read_parameter_file(params, dir.file("missing.srv")), 0);
  EXPECT_EQ(params.server_passwd_file, "two");
  EXPECT_EQ(params.memmgr_max_objects, 1u);
  EXPECT_EQ(out.text(), "");
}

TEST(ShowSettings, ListsEveryParameterButTheSecrets) {
  server_parameters params;
  // Both secrets get real values, so a leak would show up in the text. Their names must be missing
  // too, not just the values.
  params.server_admin_password = "hunter2";
  params.poolmgr_cipher_key = "key";
  params.poolmgr_data_file_name = "db.odb";
  std::string text = format_settings(params);
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_EQ(text.find("admin_password"), std::string::npos);
  EXPECT_EQ(text.find("cipher_key"), std::string::npos);
  std::istringstream lines(text);
  std::string line;
  std::vector<std::string> all;
  while (std::getline(lines, line)) all.push_back(line);
  // Must hold before the fixed positions below are read. It is the 52 rows of the table less the
  // two secrets.
  ASSERT_EQ(all.size(), 50u);
  EXPECT_EQ(all.front(), "memmgr.init_map_file_size = 8192");
  // The positions follow the table, so a row inserted before them shifts these indexes. A string
  // that is set prints in quotes; one without a value prints as "(null)", also in quotes.
  EXPECT_EQ(all[33], "poolmgr.data_file_name = \"db.odb\"");
  EXPECT_EQ(all[34], "poolmgr.incremental_map_file_name = \"(null)\"");
  EXPECT_EQ(all.back(), "server.file_mode = 384");
}

TEST(SetHelp, ListsOnlyRunTimeParameters) {
  std::string text = format_set_help();
  // rfind() with start position 0 can match only at the beginning, so this checks the opening of
  // the text and leaves the rest of the list free.
  EXPECT_EQ(text.rfind("Syntax: set PARAMETER = INTEGER_VALUE\n"
                       "Description: Set one of the following parameters:\n"
                       " memmgr.gc_init_timeout - timeout for GC initiation\n",
                       0),
            0u);
  EXPECT_NE(text.find(" server.ping_interval - max # seconds of socket inactivity\n"),
            std::string::npos);
  // These parameters can be set only in the configuration file, so offering them in the help for
  // `set` would mislead.
  EXPECT_EQ(text.find("page_pool_size"), std::string::npos);
  EXPECT_EQ(text.find("log_file_name"), std::string::npos);
}

// docs/parameters.md lists every row of the table, in table order, with its exact
// description and default.
TEST(ParameterDocs, MatchTheTable) {
  std::ifstream doc(std::string(TARVO_SOURCE_ROOT) + "/docs/parameters.md");
  ASSERT_TRUE(doc) << "docs/parameters.md is missing";
  std::vector<std::string> rows;
  std::string line;
  while (std::getline(doc, line)) {
    // Only lines that open with a backquoted first cell count as rows, which skips headings and
    // separators. Any other table in the document written that way would be counted too.
    if (line.rfind("| `", 0) == 0) rows.push_back(line);
  }
  auto table = parameter_table();
  // The rows are matched to the table by position, so equal counts are needed before indexing. A
  // row documented in the wrong place fails on its name.
  ASSERT_EQ(rows.size(), table.size());
  for (size_t i = 0; i < table.size(); i++) {
    const parameter_descriptor& d = table[i];
    SCOPED_TRACE(d.name);
    const std::string& row = rows[i];
    EXPECT_EQ(row.rfind(std::string("| `") + d.name + "` |", 0), 0u) << row;
    EXPECT_NE(row.find(std::string("| \"") + d.description + "\" |"), std::string::npos) << row;
    // The bars on both sides make the whole cell match: a default of 1 is not satisfied by a cell
    // holding 1024.
    EXPECT_NE(row.find(std::string("| ") + d.default_text + " |"), std::string::npos) << row;
    EXPECT_NE(row.find(std::string("| ") + d.unit + " |"), std::string::npos) << row;
    EXPECT_NE(row.find(d.settable() ? "| yes |" : "| no |"), std::string::npos) << row;
  }
}

}  // namespace
}  // namespace tarvo
