// Loading, hierarchy resolution, mutator analysis and the rewriting loop of the weaver.
// Single-threaded: one weaver per run.
#include "class_weaver.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "class_reader.h"
#include "class_writer.h"
#include "method_rewriter.h"

namespace tarvo::classweave {
namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Writes the whole buffer to a new file beside `path` and renames it over `path`, so that a
// failure part-way leaves the original class file as it was. The new file keeps the mode.
bool replace_file(const std::string& path, const std::vector<uint8_t>& data) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || access(path.c_str(), W_OK) != 0) return false;
  // The temporary file shares the directory of `path`, which keeps the rename within one file
  // system. `mkstemp` replaces the six X characters in this string, so `tmp` then holds the real
  // name.
  std::string tmp = path + ".XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) return false;
  // `mkstemp` creates the file readable and writable by its owner only, so the original permission
  // bits have to be copied over.
  bool ok = fchmod(fd, st.st_mode & 07777) == 0;
  for (size_t done = 0; ok && done < data.size();) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A short write just advances `done` and loops again. A result of zero counts as failure,
    // which prevents an endless loop.
    ok = n > 0;
    if (ok) done += size_t(n);
  }
  // The close comes first in the expression so that the descriptor is released even after a failed
  // write; an error from close itself also prevents the rename.
  ok = (close(fd) == 0) && ok;
  if (ok) ok = rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) unlink(tmp.c_str());
  return ok;
}

}  // namespace

void class_weaver::message(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(out_, fmt, ap);
  va_end(ap);
  fflush(out_);
}

void class_weaver::fail(const char* fmt, ...) {
  // The flag is never cleared, so one failure marks the whole run while the remaining classes are
  // still processed.
  failed_ = true;
  va_list ap;
  va_start(ap, fmt);
  vfprintf(out_, fmt, ap);
  va_end(ap);
  fflush(out_);
}

// The three strings must name the same class in its different forms. For "rt" they are
// "rt/Metaobject", "Lrt/Metaobject;" and "(Lrt/Metaobject;)V".
void class_weaver::set_package(std::string_view name) {
  std::string n(name);
  mo_class_ = n + "/Metaobject";
  mo_type_ = "L" + n + "/Metaobject;";
  ctor_desc_ = "(L" + n + "/Metaobject;)V";
}

void class_weaver::load(std::string_view name, std::vector<uint8_t> bytes, bool from_archive) {
  read_result r = read_class(std::move(bytes), make_public_);
  switch (r.status) {
    case read_status::not_a_class:
      if (from_archive && (ends_with(name, ".class") || ends_with(name, ".CLASS")) &&
          !compressed_reported_) {
        message("ClassWeave is not able to preprocess compressed JAR file, please run jar with -c0f options\n");
        compressed_reported_ = true;
      }
      return;
    case read_status::interface:
      return;
    case read_status::malformed:
      fail("Bad format of class file '%.*s': %s\n", int(name.size()), name.data(), r.error.c_str());
      return;
    case read_status::ok:
      break;
  }
  class_record* c = table_.add(std::move(r.record));
  c->file_name = std::string(name);
  c->from_archive = from_archive;
  // Membership is decided once, at load time, so the class list has to be set before the first
  // class is loaded.
  c->in_mop_list = list_in_use_ && list_.contains(c->name);
  if (c->declares_metaobject) {
    // A class that declares the field is its own root; `resolve` later passes that root down to
    // subclasses. The most recently loaded one is kept as the fallback for listed classes that
    // inherit none.
    c->root = c;
    ++roots_seen_;
    last_root_ = c;
  }
}

method_record* class_weaver::find_method(class_record* c, std::string_view name,
                                         std::string_view desc) const {
  // The depth limit ends the walk when superclass names form a cycle; a chain without a cycle
  // cannot hold more classes than the table. The walk also stops at the first superclass that is
  // not loaded.
  for (size_t depth = 0; c != nullptr && depth <= table_.size(); ++depth) {
    for (method_record& m : c->methods)
      if (!m.is_static && m.name == name && m.descriptor == desc) return &m;
    c = c->super_name.empty() ? nullptr : table_.find(c->super_name);
  }
  return nullptr;
}

// Unlike `find_method`, this accepts static members as well. False can also mean that the chain
// left the loaded classes before the field was found.
bool class_weaver::found_field(class_record* c, std::string_view name) const {
  for (size_t depth = 0; c != nullptr && depth <= table_.size(); ++depth) {
    for (const field_record& f : c->fields)
      if (f.name == name) return true;
    c = c->super_name.empty() ? nullptr : table_.find(c->super_name);
  }
  return false;
}

// The nearest declaration decides: a plain field in a subclass hides a transient one of the same
// name in an ancestor. A field that is not found counts as not transient.
bool class_weaver::is_field_transient(class_record* c, std::string_view name) const {
  for (size_t depth = 0; c != nullptr && depth <= table_.size(); ++depth) {
    for (const field_record& f : c->fields)
      if (f.name == name) return (f.access & acc_transient) != 0;
    c = c->super_name.empty() ? nullptr : table_.find(c->super_name);
  }
  return false;
}

// Settles the superclass first by recursion, so its root and any change of its superclass are in
// place before this class looks up the chain. The `resolved` flag makes repeated calls harmless.
void class_weaver::resolve(class_record* c) {
  if (c->resolved || c->resolving) return;  // a cycle in the superclass names ends here
  c->resolving = true;
  if (c->in_mop_list && c->from_archive) {
    message("Can not preprocess class '%s' specified in MOP classes  list since it is placed in archive\n",
            c->name.c_str());
    c->acceptable = false;
  }
  class_record* sup = c->super_name.empty() ? nullptr : table_.find(c->super_name);
  if (sup == c) sup = nullptr;
  if (sup != nullptr) resolve(sup);
  c->super_record = sup;

  // Root of the first ancestor that has one; list checks on the way up.
  std::string unknown;
  const class_record* unlisted = nullptr;
  size_t depth = 0;
  // Going upward, the class takes the root of the nearest ancestor that has one, unless it is a
  // root itself. The loop also notes the nearest ancestor absent from the list and the name at
  // which the chain leaves the loaded classes.
  for (class_record* a = sup;; a = a->super_name.empty() ? nullptr : table_.find(a->super_name)) {
    if (a == nullptr || a == c || ++depth > table_.size()) break;
    if (c->root == nullptr && a->root != nullptr) c->root = a->root;
    if (!a->in_mop_list && a->name != "java/lang/Object" && unlisted == nullptr) unlisted = a;
    if (!a->super_name.empty() && table_.find(a->super_name) == nullptr) unknown = a->super_name;
  }
  // The loop above does not run without a loaded superclass, so a missing direct superclass has to
  // be noted here.
  if (sup == nullptr && !c->super_name.empty()) unknown = c->super_name;
  if (c->in_mop_list) {
    // An unlisted ancestor matters only while no root has been found; a class that already
    // inherits a metaobject may have unlisted bases.
    if (c->root == nullptr && c->acceptable && unlisted != nullptr) {
      message("Class '%s' was specifed in MOP classes list while its base class '%s' not.\n",
              c->name.c_str(), unlisted->name.c_str());
      c->acceptable = false;
    }
    if (!unknown.empty() && unknown != "java/lang/Object") {
      message("Base class '%s' is unknown for class '%s' specifed in MOP classes list\n",
              unknown.c_str(), c->name.c_str());
      c->acceptable = false;
    }
    if (c->acceptable && c->root == nullptr && last_root_ != nullptr) {
      c->root = last_root_;
      // Only a direct subclass of java/lang/Object can be given the root as its new superclass
      // without losing an existing base. Both the name and the record change, because later walks
      // follow the name.
      if (c->super_name == "java/lang/Object" && last_root_ != c) {
        c->reparented = true;
        c->super_name = last_root_->name;
        c->super_record = last_root_;
      }
    }
  }

  // Every inherited method learns which implementation this class uses for it.
  depth = 0;
  // This has to follow the reparenting above, so that methods of a newly assigned root also learn
  // about this class.
  for (class_record* a = c->super_record; a != nullptr && a != c && ++depth <= table_.size();
       a = a->super_name.empty() ? nullptr : table_.find(a->super_name)) {
    for (method_record& am : a->methods) {
      if (am.is_static) continue;
      // The search starts at c, so it gives c's own method or the nearest inherited one. If C
      // extends B extends A and only A and B define f, C contributes B's f to A's f. The stored
      // pointers require that no `methods` vector is resized afterwards.
      method_record* impl = find_method(c, am.name, am.descriptor);
      if (impl != nullptr && std::find(am.overriders.begin(), am.overriders.end(), impl) == am.overriders.end())
        am.overriders.push_back(impl);
    }
  }
  c->resolving = false;
  c->resolved = true;
}

void class_weaver::analyse(class_record* c) {
  rewrite_refs none;
  for (method_record& m : c->methods) {
    if (m.is_static || m.code_attr_pos == 0) continue;
    // This is a trial pass with empty references, and the produced body is dropped; it shows
    // whether each method can be processed before any file is touched.
    method_rewriter rw(*this, *c, m, true, none);
    body_result r;
    std::string error;
    if (!rw.run(r, error)) {
      // Classes from archives or already rewritten are never written back, so a failure there does
      // not fail the run. They are still marked broken below.
      if (!c->from_archive && !c->already_rewritten())
        fail("Failed to preprocess class '%s': %s\n", c->name.c_str(), error.c_str());
      c->acceptable = false;
      c->broken = true;
      return;
    }
  }
}

// Spreads mutator status from methods already marked to their callers until a full round changes
// nothing. Flags only go from false to true, so the loop must end. For example, if A.f virtually
// calls B.g and a subclass's g is a mutator, B.g gets `overrides_mutator` and then A.f becomes a
// mutator.
void class_weaver::fixed_point() {
  std::vector<class_record*> all = table_.in_list_order();
  for (bool changed = true; changed;) {
    changed = false;
    for (class_record* c : all) {
      for (method_record& m : c->methods) {
        // A method already marked as a mutator needs no further work: calls to it count through
        // that flag alone, whatever its overriders do.
        if (m.is_static || m.mutator) continue;
        if (!m.overrides_mutator) {
          for (method_record* o : m.overriders)
            if (o != &m && o->mutator) {
              m.overrides_mutator = true;
              changed = true;
              break;
            }
        }
        for (const call_record& call : m.calls) {
          // An invokespecial call reaches exactly the named method, so mutating overriders count
          // only for virtual calls.
          if (call.callee->mutator || (call.is_virtual && call.callee->overrides_mutator)) {
            m.mutator = true;
            changed = true;
            break;
          }
        }
      }
    }
  }
}

bool class_weaver::build(class_record* c, std::vector<uint8_t>& out, std::string& error) {
  if (c->broken) {
    error = "its code could not be analysed";
    return false;
  }
  class_writer writer(*this, *c);
  return writer.build(out, error);
}

void class_weaver::rewrite(class_record* c) {
  // Skipping classes that carry the generator marker keeps a second run from weaving them twice.
  if (c->from_archive || c->already_rewritten() || c->broken) return;
  std::vector<uint8_t> out;
  std::string error;
  if (!build(c, out, error)) {
    fail("Failed to preprocess class '%s': %s\n", c->name.c_str(), error.c_str());
    return;
  }
  if (!replace_file(c->file_name, out))
    fail("Failed to open file '%s' for writing\n", c->file_name.c_str());
}

bool class_weaver::prepare() {
  if (roots_seen_ == 0) {
    message("No metaclasses found\n");
    return false;
  }
  if (list_in_use_ && roots_seen_ != 1)
    fail("Exactly one class with 'metaobject' instance field should be specified when list of MOP classes is used\n");
  std::vector<class_record*> all = table_.in_list_order();
  // Each pass covers all classes before the next begins: the analysis may look up the hierarchy of
  // any class, and the fixed point follows links between classes in both directions of loading
  // order.
  for (class_record* c : all) resolve(c);
  for (class_record* c : all) analyse(c);
  fixed_point();
  return true;
}

void class_weaver::run() {
  // Without a metaobject root no class file is touched.
  if (!prepare()) return;
  for (class_record* c : table_.in_list_order()) rewrite(c);
}

}  // namespace tarvo::classweave
