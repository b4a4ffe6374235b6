// The class weaver: collects the loaded classes, resolves their hierarchy, finds the
// mutator methods, and rewrites class files so that a metaobject brackets every method
// and every access to another controlled object. Not thread-safe: one weaver per run,
// used from one thread; messages go to the FILE* given at construction.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "class_model.h"
#include "mop_class_list.h"

namespace tarvo::classweave {

class class_weaver {
 public:
  explicit class_weaver(FILE* messages = stderr) : out_(messages) {}

  // -package NAME: the runtime class becomes NAME/Metaobject.
  void set_package(std::string_view name);
  // -public: fields of classes loaded from now on become public; every rewritten class too.
  void set_public() { make_public_ = true; }
  // -classes FILE: takes the list (an empty list still counts as in use).
  void set_mop_list(mop_class_list list) { list_ = std::move(list); list_in_use_ = true; }

  // Offers one file or archive entry to the model. Bytes without the class-file magic are
  // ignored; for an archive entry named *.class that means a compressed entry, reported once.
  void load(std::string_view name, std::vector<uint8_t> bytes, bool from_archive);

  // Runs the analysis and rewrites every eligible class file in place.
  void run();

  // The analysis alone: hierarchy, roots, mutator fixed point. Returns false, after the
  // "No metaclasses found" message, when no loaded class declares the metaobject field.
  bool prepare();
  // Builds the rewritten bytes of `c` without touching any file. False with a reason when
  // the class cannot be rewritten (its file must then be left as it is).
  // REQUIRES: prepare() ran.
  [[nodiscard]] bool build(class_record* c, std::vector<uint8_t>& out, std::string& error);

  const class_table& classes() const { return table_; }
  std::string_view metaobject_class() const { return mo_class_; }

 // Whether a class could not be read, checked, rewritten or written back.
  bool failed() const { return failed_; }

 private:
  friend class method_rewriter;
  friend class class_writer;

  void message(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // A message about something that could not be done: the run then ends with a failure.
  void fail(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void resolve(class_record* c);
  void analyse(class_record* c);
  void fixed_point();
  void rewrite(class_record* c);
  class_record* find_class(std::string_view name) const { return table_.find(name); }
  // Method by name and descriptor in `c` or the nearest ancestor that has it.
  method_record* find_method(class_record* c, std::string_view name, std::string_view desc) const;
  bool is_field_transient(class_record* c, std::string_view name) const;
  bool found_field(class_record* c, std::string_view name) const;

  FILE* out_;
  class_table table_;
  std::string mo_class_ = "Metaobject";
  std::string mo_type_ = "LMetaobject;";
  std::string ctor_desc_ = "(LMetaobject;)V";
  bool make_public_ = false;
  bool list_in_use_ = false;
  mop_class_list list_;
  bool compressed_reported_ = false;
  bool failed_ = false;
  int roots_seen_ = 0;
  class_record* last_root_ = nullptr;
};

}  // namespace tarvo::classweave
