// Method body rewriting and analysis. Single-threaded: it updates the method records.
#include "method_rewriter.h"

#include <algorithm>
#include <optional>

#include "bytecode.h"
#include "class_weaver.h"

namespace tarvo::classweave {
namespace {

// Translates one method body in two passes and records how old offsets map to new ones. The first
// pass finds instruction starts and the places that jumps or handlers reach; the second copies the
// code, wraps accesses to other controlled objects in daemon calls and routes returns to a common
// epilogue. Branch offsets are patched afterwards, once the map is complete. own_tracker decides
// whether an access concerns the method's own object. In analysis mode the same walk also records
// call edges in the method record, and mo_of yields 0 instead of a field reference.
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Which operand-stack words hold the method's own object. It follows the original
// instructions only: every inserted sequence leaves the stack as the instruction it wraps.
class own_tracker {
 public:
  // After a clear, own_at answers false at every depth, so an object of unknown origin is treated
  // as a foreign one.
  void clear() { s_.clear(); }
  void push(bool own) { s_.push_back(own); }
  void push_other(int words) {
    for (int i = 0; i < words; ++i) s_.push_back(false);
  }
  void pop(int words) {
    for (int i = 0; i < words && !s_.empty(); ++i) s_.pop_back();
  }
  bool own_at(size_t depth) const { return depth < s_.size() && s_[s_.size() - 1 - depth]; }
  // The dup family and swap, on words; unknown words below the tracked ones are "other".
  void shuffle(uint8_t c) {
    size_t need = c == op::dup ? 1 : c == op::dup_x1 || c == op::dup2 || c == op::swap ? 2
                : c == op::dup_x2 || c == op::dup2_x1 ? 3 : 4;
    while (s_.size() < need) s_.insert(s_.begin(), false);
    size_t n = s_.size();
    auto at = [&](size_t k) { return bool(s_[n - 1 - k]); };  // k = 0 is the top
    bool a = at(0), b = need > 1 ? at(1) : false, cc = need > 2 ? at(2) : false,
         d = need > 3 ? at(3) : false;
    // The operands are cut off and put back in their new order, with the top word last in each
    // list. For dup_x1, b a becomes a b a; if a was the own object, both copies stay marked.
    s_.resize(n - need);
    switch (c) {
      case op::dup: s_.insert(s_.end(), {a, a}); break;
      case op::dup_x1: s_.insert(s_.end(), {a, b, a}); break;
      case op::dup_x2: s_.insert(s_.end(), {a, cc, b, a}); break;
      case op::dup2: s_.insert(s_.end(), {b, a, b, a}); break;
      case op::dup2_x1: s_.insert(s_.end(), {b, a, cc, b, a}); break;
      case op::dup2_x2: s_.insert(s_.end(), {b, a, d, cc, b, a}); break;
      case op::swap: s_.insert(s_.end(), {a, b}); break;
      default: break;
    }
  }

 private:
  std::vector<bool> s_;
};

// A new whose constructor call has not been reached yet. run keeps these as a stack, since nested
// expressions finish the inner object first.
struct pending_new {
  bool controlled = false;
  const class_record* cls = nullptr;
};

// A branch operand emitted as zeros. A forward target has no new position during the walk, so run
// fills these in afterwards from out.map.
struct fixup {
  uint32_t at;       // position of the offset operand in the new code
  uint32_t base;     // new position of the branch instruction
  uint32_t target;   // old target offset
  bool wide;         // 32-bit operand
};

}  // namespace

method_rewriter::method_rewriter(class_weaver& weaver, class_record& cls, method_record& m,
                                 bool analysis, const rewrite_refs& refs)
    : w_(weaver), cls_(cls), m_(m), analysis_(analysis), refs_(refs) {
  instrumented_ = cls.root != nullptr && !m.is_static;
  flag_ = be16(cls.bytes.data() + m.code_attr_pos + 8);  // max_locals: the new local's index
}

bool method_rewriter::run(body_result& out, std::string& error) {
  const uint8_t* code = cls_.bytes.data() + m_.code_pos;
  const uint32_t len = m_.code_length;
  const bool ctor = m_.is_constructor;
  // Read before the walk: a mutator mark made during this run does not alter the kind that the
  // prologue and epilogue of the same run pass.
  const int kind = m_.mutator ? 1 : 0;
  out = body_result{};
  out.map.assign(size_t(len) + 1, body_result::no_offset);

  // Pass 1: instruction starts and every place control can arrive from elsewhere.
  std::vector<uint8_t> start(len + 1, 0), target(len + 1, 0);
  std::vector<uint32_t> branch_targets;
  for (uint32_t pos = 0; pos < len;) {
    std::optional<size_t> n = instruction_length(code, len, pos);
    if (!n) {
      error = "bad instruction at offset " + std::to_string(pos);
      return false;
    }
    start[pos] = 1;
    uint8_t c = code[pos];
    if (is_short_branch(c)) {
      // Offsets are relative to the branch itself: at 10, an operand of 0xFFFB is -5 and gives 5.
      // A result below zero wraps to a huge value and is caught by the t >= len test below.
      branch_targets.push_back(uint32_t(int64_t(pos) + int16_t(be16(code + pos + 1))));
    } else if (c == op::goto_w || c == op::jsr_w) {
      branch_targets.push_back(uint32_t(int64_t(pos) + int32_t(be32(code + pos + 1))));
    } else if (c == op::tableswitch || c == op::lookupswitch) {
      // Switch operands begin at the next multiple of four after the opcode: for pos 5 that is 8,
      // with padding at 6 and 7.
      size_t p = (pos + 4) & ~size_t(3);
      branch_targets.push_back(uint32_t(int64_t(pos) + int32_t(be32(code + p))));
      if (c == op::tableswitch) {
        int64_t count = int64_t(int32_t(be32(code + p + 8))) - int32_t(be32(code + p + 4)) + 1;
        for (int64_t k = 0; k < count; ++k)
          branch_targets.push_back(uint32_t(int64_t(pos) + int32_t(be32(code + p + 12 + 4 * k))));
      } else {
        int64_t pairs = int32_t(be32(code + p + 4));
        for (int64_t k = 0; k < pairs; ++k)
          branch_targets.push_back(uint32_t(int64_t(pos) + int32_t(be32(code + p + 12 + 8 * k))));
      }
    }
    pos += uint32_t(*n);
  }
  for (uint32_t t : branch_targets) {
    if (t >= len || !start[t]) {
      error = "branch to a place that is not an instruction";
      return false;
    }
    target[t] = 1;
  }
  const uint8_t* exc = code + len;
  uint16_t handlers = be16(exc);
  for (uint16_t i = 0; i < handlers; ++i) {
    uint32_t h = be16(exc + 2 + 8 * i + 4);
    if (h >= len || !start[h]) {
      error = "exception handler outside the code";
      return false;
    }
    target[h] = 1;
  }

  std::vector<uint8_t>& o = out.code;
  auto e1 = [&](int v) { o.push_back(uint8_t(v)); };
  auto e2 = [&](int v) { o.push_back(uint8_t(v >> 8)); o.push_back(uint8_t(v)); };
  auto e4 = [&](uint32_t v) { e2(int(v >> 16)); e2(int(v & 0xFFFF)); };
  auto local = [&](uint8_t opc, uint16_t idx) {
    if (idx > 255) { e1(op::wide); e1(opc); e2(idx); }
    else { e1(opc); e1(idx); }
  };
  auto call = [&](uint8_t opc, uint16_t ref) { e1(opc); e2(ref); };
  bool missing_field = false;
  // Returns 0 in analysis mode. A root that is not in the map is noted in missing_field instead of
  // failing at once; run reports it after the walk.
  auto mo_of = [&](const class_record* c) -> uint16_t {
    if (analysis_ || c == nullptr) return 0;
    auto it = refs_.mo_field_of_root.find(c->root);
    if (it != refs_.mo_field_of_root.end()) return it->second;
    missing_field = true;
    return 0;
  };

  // Prologue: flag = false; metaobject.preDaemon(this, kind).
  if (instrumented_ && !ctor) {
    // The flag is initialised first because the exit code loads it even on paths that never set
    // it. The original offset 0 maps behind this block, so a loop back to the start does not call
    // preDaemon again.
    e1(op::iconst_0);
    local(op::istore, flag_);
    e1(op::aload_0);
    call(op::getfield, refs_.mo_field);
    e1(op::aload_0);
    e1(op::iconst_0 + kind);
    call(op::invokevirtual, refs_.pre_daemon);
    out.has_prologue_end = true;
    out.prologue_end = uint32_t(o.size());
  }

  std::vector<fixup> fixups;
  std::vector<uint32_t> return_gotos;
  std::vector<pending_new> pending;
  own_tracker tracker;
  int block = 0, flag_block = -1;
  int controlled_news_live = 0, max_news_live = 0;
  uint8_t return_opcode = 0;
  const std::string& mo_class = w_.mo_class_;

  auto bad_ref = [&](const char* what) {
    error = std::string("bad ") + what + " reference";
    return false;
  };

  for (uint32_t pos = 0; pos < len;) {
    const uint8_t c = code[pos];
    const uint32_t n = uint32_t(*instruction_length(code, len, pos));
    // Control may arrive here with another stack, so what was known about own objects no longer
    // holds, and the flag may not have been set on that path.
    if (target[pos]) {
      ++block;
      tracker.clear();
    }
    // Taken before anything is emitted, so a jump to this instruction also runs the code inserted
    // in front of it.
    out.map[pos] = uint32_t(o.size());
    auto copy = [&] { o.insert(o.end(), code + pos, code + pos + n); };

    switch (c) {
      case op::getfield:
      case op::putfield: {
        uint16_t idx = be16(code + pos + 1);
        if (idx >= cls_.pool.size() || cls_.pool[idx].tag != tag_fieldref) return bad_ref("field");
        const cp_entry& ref = cls_.pool[idx];
        std::string_view owner = cls_.class_name(ref.a);
        const cp_entry& nat = cls_.pool[ref.b];
        std::string_view fname = cls_.utf8(nat.a), fdesc = cls_.utf8(nat.b);
        int words = value_words(fdesc);
        class_record* fc = w_.find_class(owner);
        bool controlled = fc != nullptr && fc->root != nullptr && fname != "metaobject";
        if (c == op::getfield) {
          bool own = tracker.own_at(0);
          if (controlled && !own) {
            // obj -> mo.preDaemon(obj, 2); value; mo.postDaemon(obj, 2, false)
            e1(op::dup); e1(op::dup); call(op::getfield, mo_of(fc));
            // The stack is now o o mo, top on the right, and this line makes it mo o o mo o 2 for
            // preDaemon. The getfield then leaves mo o v, and the value is tucked below mo o so
            // that postDaemon consumes its operands and leaves v.
            e1(op::dup_x2); e1(op::swap); e1(op::dup_x2); e1(op::iconst_2);
            call(op::invokevirtual, refs_.pre_daemon);
            copy();
            if (words == 2) { e1(op::dup2_x2); e1(op::pop2); }
            else { e1(op::dup_x2); e1(op::pop); }
            e1(op::iconst_2); e1(op::iconst_0);
            call(op::invokevirtual, refs_.post_daemon);
          } else {
            copy();
          }
          tracker.pop(1);
          tracker.push_other(words);
        } else {
          bool own = tracker.own_at(size_t(words));
          if (controlled && !own) {
            uint16_t mo = mo_of(fc);
            if (words == 2) {
              // From o v, with v two words wide, the object is copied to the top and preDaemon is
              // called with it, leaving o v o. That copy then moves under the value, giving o o v,
              // so one object remains after putfield for postDaemon.
              e1(op::dup2_x1); e1(op::pop2); e1(op::dup_x2); e1(op::dup);
              call(op::getfield, mo); e1(op::swap); e1(op::dup_x1); e1(op::iconst_3);
              call(op::invokevirtual, refs_.pre_daemon);
              e1(op::dup_x2); e1(op::pop);
              copy();
              e1(op::dup); call(op::getfield, mo); e1(op::swap);
            } else {
              // The narrow case keeps the metaobject on the stack as well: o v turns into o mo o v
              // mo o 3, preDaemon takes the last three words, and putfield leaves o mo, which the
              // swap puts into call order.
              e1(op::swap); e1(op::dup_x1); e1(op::dup); call(op::getfield, mo);
              e1(op::dup_x2); e1(op::swap); e1(op::dup_x2); e1(op::iconst_3);
              call(op::invokevirtual, refs_.pre_daemon);
              copy();
              e1(op::swap);
            }
            e1(op::iconst_3); e1(op::iconst_1);
            call(op::invokevirtual, refs_.post_daemon);
          } else {
            // A write to the method's own object is not wrapped; it marks the method as a mutator
            // and sets the flag that the exit code passes to postDaemon. A field found to be
            // transient does not count.
            if (own && instrumented_ && !ctor &&
                !(w_.found_field(fc, fname) && w_.is_field_transient(fc, fname))) {
              m_.mutator = true;
              // Within one straight-line block the flag needs setting once; block changes at jump
              // targets and after block-ending instructions.
              if (flag_block != block) {
                e1(op::iconst_1);
                local(op::istore, flag_);
                flag_block = block;
              }
            }
            copy();
          }
          tracker.pop(words + 1);
        }
        break;
      }
      case op::invokevirtual:
      case op::invokespecial:
      case op::invokestatic:
      case op::invokeinterface: {
        uint16_t idx = be16(code + pos + 1);
        if (idx >= cls_.pool.size() ||
            (cls_.pool[idx].tag != tag_methodref && cls_.pool[idx].tag != tag_interface_methodref))
          return bad_ref("method");
        const cp_entry& ref = cls_.pool[idx];
        std::string_view owner = cls_.class_name(ref.a);
        const cp_entry& nat = cls_.pool[ref.b];
        std::string_view mname = cls_.utf8(nat.a), mdesc = cls_.utf8(nat.b);
        std::optional<int> args = argument_words(mdesc);
        if (!args) return bad_ref("method descriptor in a");
        int ret = value_words(mdesc);
        tracker.pop(*args + (c == op::invokestatic ? 0 : 1));
        tracker.push_other(ret);

        if (c == op::invokestatic && owner == mo_class && mdesc == "()V" &&
            (mname == "mutator" || mname == "modify")) {
          // mutator marks the method without touching the flag; modify also sets the flag when
          // execution reaches this point.
          if (mname == "mutator") {
            if (instrumented_) m_.mutator = true;
            else if (!analysis_)
              w_.message("Metaobject.mutator() method invoked from method not controled by metaobject\n");
          } else if (instrumented_) {
            m_.mutator = true;
            e1(op::iconst_1);
            local(op::istore, flag_);
          }
          break;  // the marker call itself is dropped
        }
        // The second member of a recorded call is false for invokespecial, whose target is fixed,
        // and true for calls that may reach an override.
        if (analysis_ && c != op::invokestatic) {
          if (class_record* tc = w_.find_class(owner)) {
            if (method_record* callee = w_.find_method(tc, mname, mdesc))
              m_.calls.push_back({callee, c != op::invokespecial});
          }
        }
        if (c == op::invokespecial && mname == "<init>") {
          if (!pending.empty()) {
            // The innermost open new owns this call: in new A(new B()) the first <init> belongs to
            // B. For a controlled class the extra copy made after new is still on the stack and
            // supplies the object for postDaemon.
            pending_new p = pending.back();
            pending.pop_back();
            copy();
            if (p.controlled) {
              // the object is constructed: mo.postDaemon(obj, 5, true)
              e1(op::dup); call(op::getfield, mo_of(p.cls)); e1(op::swap);
              e1(op::iconst_5); e1(op::iconst_1);
              call(op::invokevirtual, refs_.post_daemon);
              --controlled_news_live;
            }
          } else if (ctor) {
            // A constructor calling <init> with no open new is running this(...) or super(...).
            // Until that call returns, this is uninitialized and cannot be passed to a daemon, so
            // the protected range starts right after it.
            if (cls_.reparented && owner == "java/lang/Object") call(op::invokespecial, refs_.object_init_redirect);
            else copy();
            if (!out.has_prologue_end) {
              out.has_prologue_end = true;
              out.prologue_end = uint32_t(o.size());
            }
          } else {
            error = "constructor call without a matching new in method " + m_.name;
            return false;
          }
          break;
        }
        copy();
        break;
      }
      case op::invokedynamic: {
        uint16_t idx = be16(code + pos + 1);
        if (idx >= cls_.pool.size() || cls_.pool[idx].tag != tag_invoke_dynamic) return bad_ref("dynamic call");
        std::string_view mdesc = cls_.utf8(cls_.pool[cls_.pool[idx].b].b);
        std::optional<int> args = argument_words(mdesc);
        if (!args) return bad_ref("dynamic call descriptor in a");
        tracker.pop(*args);
        tracker.push_other(value_words(mdesc));
        copy();
        break;
      }
      case op::getstatic:
      case op::putstatic: {
        uint16_t idx = be16(code + pos + 1);
        if (idx >= cls_.pool.size() || cls_.pool[idx].tag != tag_fieldref) return bad_ref("field");
        int words = value_words(cls_.utf8(cls_.pool[cls_.pool[idx].b].b));
        if (c == op::getstatic) tracker.push_other(words);
        else tracker.pop(words);
        copy();
        break;
      }
      case op::new_object: {
        uint16_t idx = be16(code + pos + 1);
        std::string_view cname = cls_.class_name(idx);
        if (cname.empty()) return bad_ref("class");
        class_record* nc = w_.find_class(cname);
        bool controlled = nc != nullptr && nc->root != nullptr;
        copy();
        if (controlled) {
          // This extra copy outlives the constructor call and is used up by the postDaemon
          // sequence there. write_code reads new_sites to repeat it in the stack frames.
          e1(op::dup);
          out.new_sites.push_back(pos);
          max_news_live = std::max(max_news_live, ++controlled_news_live);
        }
        pending.push_back({controlled, nc});
        tracker.push_other(1);
        break;
      }
      case op::multianewarray:
        tracker.pop(code[pos + 3]);
        tracker.push_other(1);
        copy();
        break;
      case op::aload_0:
        copy();
        tracker.push(!m_.is_static);
        break;
      case op::aload:
        copy();
        tracker.push(!m_.is_static && code[pos + 1] == 0);
        break;
      case op::wide: {
        copy();
        uint8_t w = code[pos + 1];
        int pops = 0, pushes = 0;
        if (w == op::aload) tracker.push(!m_.is_static && be16(code + pos + 2) == 0);
        else if (fixed_stack_effect(w, pops, pushes)) { tracker.pop(pops); tracker.push_other(pushes); }
        break;
      }
      case op::dup: case op::dup_x1: case op::dup_x2: case op::dup2: case op::dup2_x1:
      case op::dup2_x2: case op::swap:
        copy();
        tracker.shuffle(c);
        break;
      case op::tableswitch:
      case op::lookupswitch: {
        // The operands are realigned for the new position rather than copied: a switch moved from
        // 5 to 15 needs no padding where it had two bytes.
        uint32_t base = uint32_t(o.size());
        e1(c);
        while (o.size() % 4 != 0) e1(0);
        size_t p = (pos + 4) & ~size_t(3);
        fixups.push_back({uint32_t(o.size()), base, uint32_t(int64_t(pos) + int32_t(be32(code + p))), true});
        e4(0);
        if (c == op::tableswitch) {
          int32_t low = int32_t(be32(code + p + 4)), high = int32_t(be32(code + p + 8));
          e4(uint32_t(low));
          e4(uint32_t(high));
          for (int64_t k = 0; k <= int64_t(high) - low; ++k) {
            fixups.push_back({uint32_t(o.size()), base,
                              uint32_t(int64_t(pos) + int32_t(be32(code + p + 12 + 4 * k))), true});
            e4(0);
          }
        } else {
          uint32_t pairs = be32(code + p + 4);
          e4(pairs);
          for (uint32_t k = 0; k < pairs; ++k) {
            e4(be32(code + p + 8 + 8 * k));
            fixups.push_back({uint32_t(o.size()), base,
                              uint32_t(int64_t(pos) + int32_t(be32(code + p + 12 + 8 * k))), true});
            e4(0);
          }
        }
        tracker.pop(1);
        break;
      }
      default: {
        if (is_return(c) && instrumented_ && !ctor) {
          // A return becomes a goto to the epilogue with its value left on the stack. Only a
          // return that ends the code can fall into the epilogue without a jump.
          return_opcode = c;
          if (pos + n < len) {
            return_gotos.push_back(uint32_t(o.size()));
            e1(op::goto_near);
            e2(0);
          }
          // the last return is dropped: the epilogue follows
        } else if (is_short_branch(c) || c == op::goto_w || c == op::jsr_w) {
          bool wide_branch = c == op::goto_w || c == op::jsr_w;
          uint32_t base = uint32_t(o.size());
          e1(c);
          int32_t off = wide_branch ? int32_t(be32(code + pos + 1)) : int16_t(be16(code + pos + 1));
          fixups.push_back({uint32_t(o.size()), base, uint32_t(int64_t(pos) + off), wide_branch});
          if (wide_branch) e4(0);
          else e2(0);
        } else {
          copy();
        }
        int pops = 0, pushes = 0;
        if (!fixed_stack_effect(c, pops, pushes)) {
          error = "unsupported instruction " + std::to_string(c);
          return false;
        }
        tracker.pop(pops);
        tracker.push_other(pushes);
        break;
      }
    }
    if (ends_block(c)) {
      ++block;
      tracker.clear();
    }
    pos += n;
  }
  // The old end maps to the epilogue start, so ranges reaching it stop before the added exit code.
  out.map[len] = uint32_t(o.size());
  out.epilogue_start = uint32_t(o.size());

  if (instrumented_) {
    // The handler passes 13 in a constructor and kind + 8, so 8 or 9, elsewhere; the epilogue
    // passes plain kind.
    int exit_kind = ctor ? 13 : kind + 8;
    if (!ctor) {
      if (return_opcode == 0) {  // no return at all: take the result type
        std::string_view r = result_type(m_.descriptor);
        char t = r.empty() ? 'V' : r[0];
        return_opcode = t == 'V' ? op::return_void : t == 'J' ? op::lreturn : t == 'F' ? op::freturn
                      : t == 'D' ? op::dreturn : (t == 'L' || t == '[') ? op::areturn : op::ireturn;
      }
      // A result waiting on the stack lies beneath these operands and is still there for the
      // return.
      e1(op::aload_0); call(op::getfield, refs_.mo_field);
      e1(op::aload_0); e1(op::iconst_0 + kind); local(op::iload, flag_);
      call(op::invokevirtual, refs_.post_daemon);
      e1(return_opcode);
      out.epilogue_frame = true;
    }
    // The range must hold at least two bytes. A constructor with nothing but a return after
    // super(...) gets no handler, nor does a method that consists of one return.
    if (out.has_prologue_end && out.prologue_end + 1 < out.epilogue_start) {
      out.has_handler = true;
      out.handler = uint32_t(o.size());
      e1(op::aload_0); call(op::getfield, refs_.mo_field);
      // The caught exception stays beneath the operands of postDaemon, ready for athrow to throw
      // it again.
      e1(op::aload_0); e1(op::bipush); e1(exit_kind);
      if (ctor) e1(op::iconst_1);
      else local(op::iload, flag_);
      call(op::invokevirtual, refs_.post_daemon);
      e1(op::athrow);
    }
  }

  if (missing_field) {  // the class writer enters a field for every root it meets
    error = "internal: no metaobject field for a controlled class in method " + m_.name;
    return false;
  }
  if (o.size() + 14 >= 65536) {
    error = "the rewritten code of method " + m_.name + " is too large";
    return false;
  }
  for (const fixup& f : fixups) {
    // Measured from the branch opcode, not from its operand: a branch now at 30 whose target moved
    // to 41 gets 11.
    int64_t delta = int64_t(out.map[f.target]) - int64_t(f.base);
    if (f.wide) {
      uint32_t v = uint32_t(int32_t(delta));
      o[f.at] = uint8_t(v >> 24); o[f.at + 1] = uint8_t(v >> 16);
      o[f.at + 2] = uint8_t(v >> 8); o[f.at + 3] = uint8_t(v);
    } else {
      // Inserted code can push a target out of reach. The branch is not converted to a wide form;
      // the method is refused instead.
      if (delta < -32768 || delta > 32767) {
        error = "a branch in method " + m_.name + " no longer fits in 16 bits";
        return false;
      }
      o[f.at] = uint8_t(uint16_t(delta) >> 8);
      o[f.at + 1] = uint8_t(delta);
    }
  }
  for (uint32_t g : return_gotos) {
    if (o[g] != op::goto_near) {  // cannot happen: the slot was written above
      error = "internal: lost goto";
      return false;
    }
    // The epilogue lies behind the gotos, so the distance is positive and just the upper bound
    // needs a test.
    int64_t delta = int64_t(out.epilogue_start) - g;
    if (delta > 32767) {
      error = "a return in method " + m_.name + " is too far from the epilogue";
      return false;
    }
    o[g + 1] = uint8_t(uint16_t(delta) >> 8);
    o[g + 2] = uint8_t(delta);
  }
  // The eight spare words make room for the inserted sequences: wrapping a getfield, for instance,
  // raises one word to six. On top of that, each controlled new still waiting for its constructor
  // holds one more word for its extra copy.
  out.extra_stack = uint16_t(8 + max_news_live);
  return true;
}

}  // namespace tarvo::classweave
