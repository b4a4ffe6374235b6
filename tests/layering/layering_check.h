// Reads a source tree and lists the places where a layer reaches above itself: an include
// of a higher layer's header, or a forward declaration of a class only a higher layer
// defines. The order is support <- protocol <- storage <- txn <- query <- server; the client
// library and the public headers (include/tarvo) stand on support and protocol only.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tarvo::testing {

// One line per violation: "path:line: what".
std::vector<std::string> layering_violations(const std::filesystem::path& root);

}  // namespace tarvo::testing
