// The layer check over src/ and include/tarvo: plain text scanning, no compiler needed.
#include "layering_check.h"

#include <fstream>
#include <map>
#include <regex>
#include <set>

namespace tarvo::testing {
namespace {

namespace fs = std::filesystem;

// Each layer and the folders (include prefixes) it may use besides its own.
struct layer {
  // Doubles as the folder under src/ and as the first path component of an include; only "tarvo"
  // is read from include/tarvo instead.
  std::string name;
  // Not followed transitively: a layer reaches exactly the names listed here, so each lower layer
  // has to be spelled out.
  std::set<std::string> may_use;
};

const std::vector<layer>& layers() {
  static const std::vector<layer> all = {
      {"support", {}},
      {"protocol", {"support"}},
      {"storage", {"support", "protocol"}},
      {"txn", {"support", "protocol", "storage"}},
      {"query", {"support", "protocol", "storage", "txn"}},
      {"server", {"support", "protocol", "storage", "txn", "query"}},
      {"client", {"support", "protocol", "tarvo"}},
      {"tarvo", {"support", "protocol", "client"}},
  };
  return all;
}

// Returns null for a prefix that is no layer, such as "testutil", which lets the include check
// pass over it. The pointer stays valid because the table is a static that nobody changes.
const layer* find_layer(const std::string& name) {
  for (const layer& l : layers()) {
    if (l.name == name) return &l;
  }
  return nullptr;
}

struct source_file {
  fs::path path;
  std::string layer;
  std::vector<std::string> lines;
};

std::vector<source_file> read_tree(const fs::path& root) {
  std::vector<source_file> files;
  auto add_folder = [&](const fs::path& folder, const std::string& layer_name) {
    std::error_code ec;
    // A missing folder adds no files and reports nothing, so a wrong root yields an empty list of
    // violations.
    if (!fs::is_directory(folder, ec)) return;
    for (const auto& e : fs::recursive_directory_iterator(folder, ec)) {
      const std::string ext = e.path().extension().string();
      if (!e.is_regular_file() || (ext != ".h" && ext != ".cc")) continue;
      source_file f{e.path(), layer_name, {}};
      std::ifstream in(e.path());
      for (std::string line; std::getline(in, line);) f.lines.push_back(line);
      files.push_back(std::move(f));
    }
  };
  for (const layer& l : layers()) {
    add_folder(l.name == "tarvo" ? root / "include" / "tarvo" : root / "src" / l.name, l.name);
  }
  return files;
}

}  // namespace

std::vector<std::string> layering_violations(const fs::path& root) {
  const std::vector<source_file> files = read_tree(root);
  // Captures the text before the first slash: "txn/dbs_server.h" gives "txn". Includes in angle
  // brackets or without a folder don't match.
  static const std::regex include_line(R"re(^\s*#\s*include\s*"([A-Za-z_]+)/)re");
  // The brace or the base-class colon must stand on the same line as the name. A double colon is
  // rejected, so a qualified name is not taken for its first part.
  static const std::regex definition(R"re(^\s*(?:class|struct)\s+(\w+)(?:\s+final)?\s*(?:\{|:[^:]))re");
  static const std::regex declaration(R"re(^\s*(?:class|struct)\s+(\w+)\s*;)re");

  // Which layers define each class.
  std::map<std::string, std::set<std::string>> defined_in;
  // Needs a full pass before any check: storage is read before txn, so a declaration may come up
  // earlier than the definition it names.
  for (const source_file& f : files) {
    for (const std::string& line : f.lines) {
      std::smatch m;
      if (std::regex_search(line, m, definition)) defined_in[m[1]].insert(f.layer);
    }
  }

  std::vector<std::string> found;
  for (const source_file& f : files) {
    // Never null, since read_tree takes its layer names from the same table.
    const layer& own = *find_layer(f.layer);
    auto allowed = [&](const std::string& other) {
      return other == own.name || own.may_use.count(other) != 0;
    };
    const std::string shown = fs::relative(f.path, root).string();
    for (size_t i = 0; i < f.lines.size(); i++) {
      const std::string where = shown + ":" + std::to_string(i + 1) + ": ";
      std::smatch m;
      if (std::regex_search(f.lines[i], m, include_line)) {
        const std::string other = m[1];
        if (find_layer(other) != nullptr && !allowed(other)) {
          found.push_back(where + f.layer + " includes a header of " + other);
        }
      } else if (std::regex_search(f.lines[i], m, declaration)) {
        const auto it = defined_in.find(m[1]);
        // A class with no definition found in the tree belongs to no layer, so its declaration is
        // passed over.
        if (it == defined_in.end()) continue;
        bool reachable = false;
        // Names are compared without their namespace, so one may be defined in several layers; a
        // single permitted one is enough.
        for (const std::string& l : it->second) reachable = reachable || allowed(l);
        if (!reachable) {
          found.push_back(where + f.layer + " declares " + std::string(m[1]) + " of " +
                          *it->second.begin());
        }
      }
    }
  }
  // Grouped in the order of the layer table, but within a folder the order is whatever the
  // directory iteration gives.
  return found;
}

}  // namespace tarvo::testing
