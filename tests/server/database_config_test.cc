// The database configuration file: counts, entries, the own entry and the failure messages.
#include "server/database_config.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testutil/temp_dir.h"

namespace tarvo {
namespace {

// One row of the table below: `text` is parsed on behalf of server `own_id`. `status` and
// `n_servers` are compared in every row, failures included, while `own_address` is read only when
// `status` is ok, so failure rows leave it null.
struct config_case {
  const char* what;
  std::string text;
  int own_id;
  database_config_status status;
  int n_servers;
  const char* own_address;  // for ok
};

TEST(DatabaseConfig, Table) {
  using st = database_config_status;
  // Two failures lie close together. With a count of 2, own identifier 2 gives `too_few_entries`
  // even though a line `2:c` exists, because valid identifiers are 0 and 1; own identifier 1
  // without a line of its own gives `no_own_entry`. In the row with duplicates, server 1 gets
  // `b:2`: the later `1:c:3` does not replace it, and ` trailing` is not part of the address.
  const config_case cases[] = {
      {"two servers", "2\n0:host0:6100\n1:host1:6101\n", 1, st::ok, 2, "host1:6101"},
      {"own entry in quotes", "2\n0:a:1\n1:\"b:2\"\n", 1, st::ok, 2, "b:2"},
      {"first entry wins, junk and spaced lines skipped",
       "2\njunk\n 1: b:2 trailing\n1:c:3\n0 :x\n\n0:a:1", 1, st::ok, 2, "b:2"},
      {"identifiers outside the database are ignored", "2\n-1:neg\n7:big\n2:two\n0:a\n", 0, st::ok,
       2, "a"},
      {"CR LF line ends", "1\r\n0:a:1\r\n", 0, st::ok, 1, "a:1"},
      {"count with text after it", "  3 servers\n2:c\n", 2, st::ok, 3, "c"},
      {"empty file", "", 0, st::bad_format, 0, nullptr},
      {"count not a number", "x\n0:a\n", 0, st::bad_format, 0, nullptr},
      {"count beyond 16-bit identifiers", "70000\n0:a\n", 0, st::bad_format, 0, nullptr},
      {"count too large for 32 bits", "99999999999\n0:a\n", 0, st::bad_format, 0, nullptr},
      {"own identifier not below the count", "2\n0:a\n1:b\n2:c\n", 2, st::too_few_entries, 2,
       nullptr},
      {"zero servers", "0\n0:a\n", 0, st::too_few_entries, 0, nullptr},
      {"own entry missing", "2\n0:a\n", 1, st::no_own_entry, 2, nullptr},
      {"own entry without address", "1\n0:\n", 0, st::no_own_entry, 1, nullptr},
      {"own address too long", "1\n0:" + std::string(255, 'h') + "\n", 0, st::own_address_too_long,
       1, nullptr},
  };
  for (const config_case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new object for each row, so no row can pass on values left by the one before.
    database_config config;
    EXPECT_EQ(parse_database_config(c.text, c.own_id, config), c.status);
    EXPECT_EQ(config.n_servers, c.n_servers);
    if (c.status == st::ok) {
      EXPECT_EQ(config.own_address, c.own_address);
      // There is one slot per counted server, not per listed entry: `3 servers` with the single
      // line `2:c` still gives 3.
      EXPECT_EQ(config.addresses.size(), static_cast<size_t>(c.n_servers));
    }
  }
}

TEST(DatabaseConfig, OtherEntriesKeepTheirQuotesAndUnlistedOnesStayEmpty) {
  database_config config;
  // Server 2 reads its own entry, so the quotes go from `c:3` but stay on server 0's address.
  // Server 1 has no line, which is no error because only the own entry is required.
  ASSERT_EQ(parse_database_config("3\n0:\"a:1\"\n2:\"c:3\"\n", 2, config),
            database_config_status::ok);
  EXPECT_EQ(config.addresses[0], "\"a:1\"");
  EXPECT_FALSE(config.addresses[1].has_value());
  EXPECT_EQ(config.addresses[2], "c:3");
}

TEST(DatabaseConfig, GatewayAddresses) {
  database_config config;
  ASSERT_EQ(parse_database_config("1\n0:!localhost:6100\n", 0, config), database_config_status::ok);
  EXPECT_TRUE(config.local_gateway_uses_process_channel());
  EXPECT_EQ(config.own_address, "!localhost:6100");
  EXPECT_EQ(config.tcp_gateway_address(), "localhost:6100");
  // Parsing into the same object again must clear the process channel choice that the `!` entry
  // made.
  ASSERT_EQ(parse_database_config("1\n0:localhost:6100\n", 0, config), database_config_status::ok);
  EXPECT_FALSE(config.local_gateway_uses_process_channel());
  EXPECT_EQ(config.tcp_gateway_address(), "localhost:6100");
}

TEST(DatabaseConfig, FileAndMessages) {
  testutil::temp_dir dir{"dbcfg"};
  const std::string path = dir.file("db.cfg");
  database_config config;
  // This must run before the file is written below, while the path does not exist yet.
  EXPECT_EQ(read_database_config(path, 0, config), database_config_status::cannot_open);
  EXPECT_EQ(database_config_message(database_config_status::cannot_open, path, 0, config),
            "Failed to open database configuration file '" + path + "'\n");

  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // next read.
  std::ofstream(path) << "2\n0:\"127.0.0.1:6100\"\n1:127.0.0.1:6101\n";
  ASSERT_EQ(read_database_config(path, 0, config), database_config_status::ok);
  EXPECT_EQ(config.own_address, "127.0.0.1:6100");
  EXPECT_EQ(database_config_message(database_config_status::ok, path, 0, config), "");

  // The failed read still leaves the count in `config`, and the message takes its `2 entries` from
  // there.
  EXPECT_EQ(read_database_config(path, 2, config), database_config_status::too_few_entries);
  EXPECT_EQ(database_config_message(database_config_status::too_few_entries, path, 2, config),
            "Can't open server 2 since configurationfile contains only 2 entries\n");
  EXPECT_EQ(database_config_message(database_config_status::bad_format, "db.cfg", 0, config),
            "Bad format of configuration file 'db.cfg'\n");
  EXPECT_EQ(database_config_message(database_config_status::no_own_entry, "db.cfg", 1, config),
            "Local server 1 name is not defined in configuration file 'db.cfg'\n");
  // The message quotes the address held in `config`, so setting it by hand is enough, without
  // parsing an overlong entry.
  config.own_address = "long";
  EXPECT_EQ(
      database_config_message(database_config_status::own_address_too_long, "db.cfg", 0, config),
      "Server name too long: 'long'\n");
}

}  // namespace
}  // namespace tarvo
