// MOP classes list parsing and matching. Immutable after parse: safe to share.
#include "mop_class_list.h"

namespace tarvo::classweave {

// Splits the list text at white space into entries once, after which contains tries them in order
// through matches and stops at the first hit; blank text gives a list that matches nothing.
mop_class_list mop_class_list::parse(std::string_view text) {
  std::vector<std::string> words;
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    size_t s = i;
    while (i < text.size() && !space(text[i])) ++i;
    if (i > s) words.emplace_back(text.substr(s, i - s));
  }
  return mop_class_list(std::move(words));
}

// Walks both strings by one index until they differ: "app.*" against "app/model/Item" stops at
// index 4, where "*" meets "m", and so matches.
bool mop_class_list::matches(std::string_view entry, std::string_view name) {
  size_t i = 0;
  for (;; ++i) {
    bool entry_end = i == entry.size(), name_end = i == name.size();
    if (entry_end && name_end) return true;
    if (entry_end) return false;
    char e = entry[i];
    if (!name_end) {
      char n = name[i];
      if (n == e || (n == '/' && e == '.')) continue;
    }
    return e == '*';
  }
}

bool mop_class_list::contains(std::string_view name) const {
  for (const std::string& e : entries_)
    if (matches(e, name)) return true;
  return false;
}

}  // namespace tarvo::classweave
