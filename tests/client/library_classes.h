// The persistent classes of the client library's own tests and their helper program: a root
// note with a text and a count. Single-threaded use.
#pragma once

#include <cstdint>
#include <string>

#include "tarvo/tarvo.h"

namespace tarvo::library_test {

class note : public typed::persistent<note, storage_root> {
 public:
  std::string text;
  std::int32_t count = 0;

  std::string get_text() const { return text; }
  std::int32_t get_count() const { return count; }
  void set_text(const std::string& t) { text = t; }
  void add(std::int32_t n) { count += n; }
};
TARVO_CLASS(note, tarvo::mop::optimistic, text, count)

// A root of another class, for references that name the wrong one.
class other_root : public typed::persistent<other_root, storage_root> {
 public:
  std::int32_t value = 0;
  std::int32_t get() const { return value; }
};
TARVO_CLASS(other_root, tarvo::mop::optimistic, value)

// A root changed under an exclusive server lock that is refused, not waited for, when another
// client holds it.
class locked_root : public typed::persistent<locked_root, storage_root> {
 public:
  std::int32_t value = 0;
  std::int32_t get() const { return value; }
  void add(std::int32_t n) { value += n; }
};
TARVO_CLASS(locked_root, tarvo::mop::pessimistic_no_wait, value)

}  // namespace tarvo::library_test
