// Rewrites the code of one method: the prologue and epilogue around an instrumented
// method, reports around accesses to other controlled objects and around object
// creation, removal of the Metaobject marker calls, and the branch fix-up. In analysis
// mode it only records calls and the mutator flag. Not thread-safe: it updates the model.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "class_model.h"

namespace tarvo::classweave {

class class_weaver;

// Constant-pool indices that generated code refers to (all 0 in analysis mode).
struct rewrite_refs {
  uint16_t mo_field = 0;     // Fieldref of this class's metaobject field
  uint16_t pre_daemon = 0;   // Methodref Metaobject.preDaemon
  uint16_t post_daemon = 0;  // Methodref Metaobject.postDaemon
  uint16_t object_init_redirect = 0;  // Methodref <new superclass>.<init>()V when re-parented
  std::map<const class_record*, uint16_t> mo_field_of_root;  // per root class met
};

struct body_result {
  std::vector<uint8_t> code;
  std::vector<uint32_t> map;  // old offset -> new offset; no_offset where no instruction starts
  bool has_prologue_end = false;
  uint32_t prologue_end = 0;
  uint32_t epilogue_start = 0;
  bool has_handler = false;
  uint32_t handler = 0;
  bool epilogue_frame = false;      // an epilogue of a non-constructor was emitted
  std::vector<uint32_t> new_sites;  // old offsets of `new` instructions followed by an added dup
  uint16_t extra_stack = 0;         // words needed beyond the old max_stack
  static constexpr uint32_t no_offset = 0xFFFFFFFFu;
};

class method_rewriter {
 public:
  // REQUIRES: m has code (m.code_attr_pos != 0).
  method_rewriter(class_weaver& weaver, class_record& cls, method_record& m, bool analysis,
                  const rewrite_refs& refs);

  // Returns false with a reason in `error` when the code cannot be rewritten soundly
  // (malformed code, a constructor call outside a constructor, code growing too large).
  [[nodiscard]] bool run(body_result& out, std::string& error);

  bool instrumented() const { return instrumented_; }
  uint16_t flag_local() const { return flag_; }

 private:
  class_weaver& w_;
  class_record& cls_;
  method_record& m_;
  bool analysis_;
  const rewrite_refs& refs_;
  bool instrumented_;
  uint16_t flag_ = 0;
};

}  // namespace tarvo::classweave
