// RAII temporary folder for tests: created under $TMPDIR (or /tmp) with a unique name and
// removed recursively when the object goes away. Not shared between threads.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace tarvo::testutil {

class temp_dir {
 public:
  explicit temp_dir(const std::string& prefix = "tarvo") {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" +
                       prefix + "_XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed: " + tmpl);
    path_ = tmpl;
  }
  ~temp_dir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;

  // The folder itself.
  const std::string& path() const { return path_; }
  // A path inside the folder ("<folder>/<name>").
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace tarvo::testutil
