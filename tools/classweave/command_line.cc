// Command-line processing and input traversal of classweave. Single-threaded.
#include "command_line.h"

#include <dirent.h>
#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "class_weaver.h"
#include "support/version.h"
#include "mop_class_list.h"
#include "zip_archive.h"

namespace tarvo::classweave {
namespace {

// Turns command-line arguments into a loaded class_weaver, runs it and derives the exit code.
// run_command_line walks the arguments from left to right; an option is applied to the weaver at
// once, and a path goes to traversal, which expands patterns, directories and archives and hands
// class bytes to load. Weaving starts after the loop, when the inputs have been offered. Failures
// are printed and remembered rather than ending the run, and are combined into one result at the
// end.
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

enum class read_file_status { ok, cannot_open, cannot_read };

read_file_status read_whole_file(const std::string& path, std::vector<uint8_t>& out) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return read_file_status::cannot_open;
  struct stat st;
  // A directory or pipe may open as well, but st_size tells how much there is to read just for a
  // regular file.
  if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
    fclose(f);
    return read_file_status::cannot_read;
  }
  out.resize(size_t(st.st_size));
  size_t got = out.empty() ? 0 : fread(out.data(), 1, out.size(), f);
  fclose(f);
  if (got != out.size()) {
    out.clear();
    return read_file_status::cannot_read;
  }
  return read_file_status::ok;
}

class traversal {
 public:
  traversal(class_weaver& w, FILE* messages) : w_(w), out_(messages) {}

  // Whether a path could not be read.
  bool failed() const { return failed_; }

  void argument(const std::string& path) {
    if (path == "." || path == "..") {
      visit(path, 1);
      return;
    }
    glob_t g{};
    int rc = glob(path.c_str(), 0, nullptr, &g);
    if (rc != 0 || g.gl_pathc == 0) {
      report("Failed to open file '%s'\n", path.c_str());
    } else {
      std::vector<std::string> matches(g.gl_pathv, g.gl_pathv + g.gl_pathc);
      globfree(&g);
      for (const std::string& m : matches) visit(m, 1);
      return;
    }
    globfree(&g);
  }

 private:
  // depth is 1 for a path taken from the command line and grows inside directories. A named file
  // is read whatever its extension, while below a directory only .class and .CLASS pass: lib/a.jar
  // is opened when given itself but skipped when lib is given.
  void visit(const std::string& path, int depth) {
    struct stat st;
    // A failed stat is not reported here; the path goes on to read_whole_file, whose result
    // decides the message.
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      DIR* d = opendir(path.c_str());
      if (d == nullptr) {
        report("Failed to open file '%s'\n", path.c_str());
        return;
      }
      std::vector<std::string> names;
      // Skipping names with a leading dot also leaves out . and .., which would make the recursion
      // endless.
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') names.emplace_back(e->d_name);
      closedir(d);
      // readdir promises no order; sorting makes the load order repeatable.
      std::sort(names.begin(), names.end());
      std::string prefix = path.back() == '/' ? path : path + "/";
      for (const std::string& n : names) visit(prefix + n, depth + 1);
      return;
    }
    if (depth > 1 && !ends_with(path, ".class") && !ends_with(path, ".CLASS")) return;
    std::vector<uint8_t> bytes;
    switch (read_whole_file(path, bytes)) {
      case read_file_status::cannot_open:
        report("Failed to open file '%s'\n", path.c_str());
        return;
      case read_file_status::cannot_read:
        report("Failed to read file '%s'\n", path.c_str());
        return;
      case read_file_status::ok:
        break;
    }
    if (path.size() > 4 && (ends_with(path, ".zip") || ends_with(path, ".ZIP") ||
                            ends_with(path, ".jar") || ends_with(path, ".JAR"))) {
      archive(path, bytes);
      return;
    }
    w_.load(path, std::move(bytes), false);
  }

  void archive(const std::string& path, const std::vector<uint8_t>& bytes) {
    bool ok = read_zip(bytes, [&](const zip_entry& e) {
      // A compressed entry is offered without its bytes: lacking the class-file magic, it
      // is reported once by the loader when named *.class.
      std::vector<uint8_t> bytes;
      // The entry's bytes belong to the archive buffer, while load is handed a vector of its own,
      // so a stored entry is copied.
      if (e.method == 0) bytes.assign(e.data, e.data + e.size);
      w_.load(e.name, std::move(bytes), true);
    });
    if (!ok) report("Bad format of ZIP file '%s'\n", path.c_str());
  }

  // fmt must contain exactly one %s. The flag set here makes the exit code nonzero even if weaving
  // succeeds.
  void report(const char* fmt, const char* path) {
    failed_ = true;
    fprintf(out_, fmt, path);
  }

  class_weaver& w_;
  FILE* out_;
  bool failed_ = false;
};

}  // namespace

const char* const usage_text =
    "CLASSWEAVE: Java metaobject protocol preprocessor\n"
    "Usage: classweave [-package NAME] [-classes FILE] [-public] {CLASS...}\n";

int run_command_line(int argc, char** argv, FILE* messages) {
  switch (find_standard_option(argc, argv)) {
    case standard_option::help:
      fputs(usage_text, stdout);
      return 0;
    case standard_option::version:
      print_version(stdout, "classweave");
      return 0;
    case standard_option::none:
      break;
  }
  if (argc < 2) {
    fputs(usage_text, messages);
    return 1;
  }
  class_weaver weaver(messages);
  traversal walk(weaver, messages);
  bool usage_error = false;
  bool failed = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-package") {
      if (i + 1 < argc) {
        weaver.set_package(argv[++i]);
      } else {
        fprintf(messages, "Value for option -protocol should be specified\n");
        usage_error = true;
      }
    } else if (arg == "-classes") {
      if (i + 1 >= argc) {
        fprintf(messages, "File name should be specified for -classes option\n");
        usage_error = true;
        continue;
      }
      std::string file = argv[++i];
      std::vector<uint8_t> text;
      // A read error gets the same message as a failed open, and the arguments after it are still
      // processed.
      if (read_whole_file(file, text) != read_file_status::ok) {
        fprintf(messages, "Failed to open file '%s'\n", file.c_str());
        failed = true;
        continue;
      }
      weaver.set_mop_list(mop_class_list::parse(
          std::string_view(reinterpret_cast<const char*>(text.data()), text.size())));
    } else if (arg == "-public") {
      weaver.set_public();
    } else if (!arg.empty() && arg[0] == '-') {
      fprintf(messages, "Unknown option: %s\n", arg.c_str());
      fputs(usage_text, messages);
      usage_error = true;
    } else {
      walk.argument(arg);
    }
  }
  weaver.run();
  // A wrong option outranks failed inputs: with both, the result is 2, not 1.
  if (usage_error) return 2;
  return failed || walk.failed() || weaver.failed() ? 1 : 0;
}

}  // namespace tarvo::classweave
