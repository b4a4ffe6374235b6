// The tree keeps its layers: nothing in a layer includes or declares what a higher layer
// holds. The checker itself is shown to catch each kind of breach on a small tree.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "layering_check.h"
#include "testutil/temp_dir.h"

namespace tarvo::testing {
namespace {

namespace fs = std::filesystem;

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  return text;
}

TEST(layering_test, the_tree_keeps_its_layers) {
  const char* source = std::getenv("TARVO_SOURCE_DIR");
  ASSERT_NE(source, nullptr) << "run through ctest";
  // Guards against an empty pass: with a wrong path the checker would read no files and find
  // nothing to report.
  ASSERT_TRUE(fs::is_directory(fs::path(source) / "src" / "storage"));
  const std::vector<std::string> found = layering_violations(source);
  EXPECT_TRUE(found.empty()) << joined(found);
}

TEST(layering_test, each_kind_of_breach_is_found) {
  testutil::temp_dir dir("layering");
  const fs::path root = dir.path();
  // The temporary stream closes at the end of its statement, so the text is on disk before the
  // checker reads it.
  auto put = [&](const std::string& name, const std::string& text) {
    fs::create_directories((root / name).parent_path());
    std::ofstream(root / name) << text;
  };
  put("src/txn/dbs_server.h", "class dbs_server {\n};\n");
  // Deriving from a txn class is no breach for server, and the definition is recorded under
  // storage_server, the name before the colon.
  put("src/server/storage_server.h", "class storage_server : public dbs_server {\n};\n");
  put("src/storage/pool.h",
      "#include \"support/file.h\"\n#include \"server/storage_server.h\"\nclass dbs_server;\n");
  // Expected to stay out of the result: server may use both layers.
  put("src/server/fine.cc", "#include \"storage/pool.h\"\n#include \"txn/dbs_server.h\"\n");
  // protocol/x.h is never created; only the include's text counts.
  put("src/client/cache.cc", "#include \"protocol/x.h\"\n#include \"txn/dbs_server.h\"\n");
  put("include/tarvo/api.h", "#include \"support/sync.h\"\n#include \"storage/pool.h\"\n");
  const std::vector<std::string> found = layering_violations(root);
  const std::vector<std::string> expected = {
      "include/tarvo/api.h:2: tarvo includes a header of storage",
      "src/client/cache.cc:2: client includes a header of txn",
      "src/storage/pool.h:2: storage includes a header of server",
      "src/storage/pool.h:3: storage declares dbs_server of txn",
  };
  // The checker visits storage before client, while the expected list is alphabetical by path.
  std::vector<std::string> sorted = found;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, expected) << joined(found);
}

}  // namespace
}  // namespace tarvo::testing
