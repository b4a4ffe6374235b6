// The MOP classes list: words read from a file, each naming a class ("app.model.Item")
// or a package prefix ending in "*" ("app.model.*"). Immutable once read: safe to share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarvo::classweave {

class mop_class_list {
 public:
  mop_class_list() = default;
  explicit mop_class_list(std::vector<std::string> entries) : entries_(std::move(entries)) {}

  // Splits `text` into whitespace-separated entries.
  static mop_class_list parse(std::string_view text);

  // True when an entry matches the internal class name ("app/model/Item"): characters are
  // compared one by one with "/" in the name matching "." in the entry; a match needs both
  // to end together or a "*" in the entry where they first differ.
  bool contains(std::string_view class_name) const;
  static bool matches(std::string_view entry, std::string_view class_name);

  const std::vector<std::string>& entries() const { return entries_; }

 private:
  std::vector<std::string> entries_;
};

}  // namespace tarvo::classweave
