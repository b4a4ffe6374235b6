// client_agent::query: a session answers a set query. It walks the set's chain from the
// owner, evaluates the compiled condition on every member's object and replies with the
// records of the matching members. Runs on the session's own thread.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "protocol/object_record.h"
#include "query/query_compiler.h"
#include "query/query_exception.h"
#include "query/query_object_source.h"
#include "server/client_agent.h"
#include "storage/class_manager.h"
#include "storage/memory_manager.h"
#include "storage/object_index.h"
#include "storage/pool_manager.h"
#include "support/console.h"
#include "txn/dbs_server.h"
#include "txn/object_access_manager.h"

namespace tarvo {

namespace {

constexpr size_t header_size = dbs_request::wire_size;
constexpr size_t record_header_size = object_record_header::wire_size;
// Records one reply may hold, whatever the client asks: the walk stops there and the
// client continues from the last element.
constexpr uint64_t max_query_reply = uint64_t(64) << 20;

// The objects a query reads, on behalf of one client. An object the client held no copy of
// is registered while it is read and forgotten again unless its record reaches the client,
// so that the client gets no invalidations for objects it never received. Copies the client
// already holds are not revalidated: the client's copy stays what it was.
class session_source final : public query_object_source {
 public:
  session_source(dbs_server* server, client_process* client) : server_(server), client_(client) {}

  uint16_t storage_id() override { return server_->get_storage_id(); }

  bool read_object(uint32_t opid, int load_flags, uint16_t& cpid,
                   std::vector<uint8_t>& data) override {
    if (opid < 2) return false;  // the index header
    object_access_manager* om = server_->get_object_manager();
    const bool fresh = om->get_instance_state(opid, client_) == cis_none;
    if (!fresh) load_flags |= load_flag_no_revalidate;
    om->load_object(opid, load_flags, client_);
    index_entry e;
    server_->get_memory_manager()->get_entry(opid, e);
    cpid = e.get_cpid();
    bool ok = cpid != 0;
    if (ok) {
      data.resize(e.get_size());
      if (!data.empty()) {
        if (e.is_unwritten()) {
          std::fill(data.begin(), data.end(), uint8_t(0));  // never stored: no earlier bytes
        } else if (cpid != opid && server_->get_class_manager()->is_external_blob(cpid)) {
          ok = server_->read_external_blob(opid, data.data(), data.size());
        } else {
          ok = server_->get_pool_manager()->read(e.get_pos(), data.data(), data.size());
        }
      }
    }
    om->release_object(opid);
    if (fresh) {
      if (ok) {
        fresh_.push_back(opid);
      } else {
        om->forget_object(opid, client_);
      }
    }
    return ok;
  }

  const dbs_class_descriptor* get_descriptor(uint16_t cpid) override {
    if (cpid < MIN_CPID) return nullptr;
    auto it = classes_.find(cpid);
    if (it != classes_.end()) return it->second.get();
    class_manager* cm = server_->get_class_manager();
    std::unique_ptr<dbs_class_descriptor> copy;
    if (const dbs_class_descriptor* d = cm->get_class(cpid, client_)) {
      copy = std::make_unique<dbs_class_descriptor>(*d);
      cm->release_class();
    }
    return classes_.emplace(cpid, std::move(copy)).first->second.get();
  }

  // The object's record went into the reply.
  void sent(uint32_t opid) { sent_.insert(opid); }

  // Forgets the objects read for the first time since the last call and not sent.
  void forget_unsent() {
    object_access_manager* om = server_->get_object_manager();
    for (uint32_t opid : fresh_) {
      if (sent_.count(opid) == 0) om->forget_object(opid, client_);
    }
    fresh_.clear();
    sent_.clear();
  }

  ~session_source() override { forget_unsent(); }

 private:
  dbs_server* const server_;
  client_process* const client_;
  std::unordered_map<uint16_t, std::unique_ptr<dbs_class_descriptor>> classes_;
  std::vector<uint32_t> fresh_;
  std::unordered_set<uint32_t> sent_;
};

// The query text for the console: control characters shown as \xNN, so that a text cannot
// make up lines of its own.
std::string printable(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out += char(c);
    }
  }
  return out;
}

// The text of a refusal that names one object: `format` holds one "%x" for its identifier.
std::string object_text(const char* format, uint32_t opid) __attribute__((format(printf, 1, 0)));
std::string object_text(const char* format, uint32_t opid) {
  char text[160];
  std::snprintf(text, sizeof text, format, opid);
  return text;
}

}  // namespace

void client_agent::query(const dbs_request& h) {
  std::string text;
  if (h.arg2 != 0) {
    if (!read_tail(0, h.arg2)) return;
    text.assign(reinterpret_cast<const char*>(reply_.data()), h.arg2);
  }
  const uint8_t flags = h.arg1;
  const uint16_t own = server_->get_storage_id();
  session_source source(server_, this);
  query_context context(&source, flags);

  // An error reply: byte 1 = 0, the text and its zero.
  auto refuse = [&](const std::string& message) {
    dbs_request r;
    r.cmd = cmd_query_result;
    r.arg1 = 0;
    r.arg4 = uint32_t(message.size() + 1);
    r.arg8 = 0;
    send(r, message.c_str(), message.size() + 1);
  };

  Query::Condition* condition = nullptr;
  if (!text.empty()) {
    try {
      condition = compile(text.data(), text.size(), context);
    } catch (const QueryServerException& e) {
      const std::string message = e.message();
      console_message(trace_class::important, "Bad query \"%s\": %s\n", printable(text).c_str(),
                      message.c_str());
      refuse(message);
      return;
    }
  }
  context.set_mark();

  const uint64_t size_limit = std::min<uint64_t>(h.arg8, max_query_reply);
  reply_.assign(header_size, 0);
  reply_.reserve(header_size + std::min<uint64_t>(size_limit, cluster_size_));

  auto append = [&](uint32_t opid, uint16_t cpid, const uint8_t* data, size_t size,
                    uint32_t record_flags) {
    object_record_header rh;
    rh.flags = record_flags;
    rh.opid = opid;
    rh.cpid = cpid;
    rh.size = uint32_t(size);
    const size_t at = reply_.size();
    reply_.resize(at + record_header_size + size);
    rh.pack(reply_.data() + at);
    if (size != 0) std::memcpy(reply_.data() + at + record_header_size, data, size);
    source.sent(opid);
  };

  std::vector<uint8_t> element;
  std::vector<uint8_t> member;
  uint16_t cpid = 0;
  if (!source.read_object(h.arg4, load_flag_chain, cpid, element)) {
    refuse(object_text("Query set owner %x does not exist", h.arg4));
    return;
  }
  if (references_of(source, cpid, element) < set_layout::owner_references) {
    refuse(object_text("Object %x is not a set owner", h.arg4));
    return;
  }
  const bool backward = (flags & qf_backward) != 0;
  object_reference cursor = reference_at(element, backward ? set_layout::last : set_layout::first);
  source.forget_unsent();

  uint32_t last = h.arg4;
  uint32_t examined = 0;
  // Elements met in this walk: a chain that comes back to one would never end.
  std::unordered_set<uint32_t> seen;
  while (reply_.size() - header_size < size_limit && examined < h.arg12 && cursor.opid != 0 &&
         cursor.sid == own) {
    if (!seen.insert(cursor.opid).second) {
      refuse(object_text("Set element %x is met twice: the chain loops", cursor.opid));
      return;
    }
    if (!source.read_object(cursor.opid, 0, cpid, element)) {
      refuse(object_text("Set element %x does not exist", cursor.opid));
      return;
    }
    if (references_of(source, cpid, element) < set_layout::element_references) {
      refuse(object_text("Object %x is not a set element", cursor.opid));
      return;
    }
    if ((flags & qf_send_members) != 0) append(cursor.opid, cpid, element.data(), element.size(), 0);
    const object_reference next =
        reference_at(element, backward ? set_layout::previous : set_layout::next);
    const object_reference object = reference_at(element, set_layout::member);
    if (object.sid == own && object.opid != 0) {
      const uint32_t record_flags = (flags & qf_send_members) != 0 ? record_flag_extra : 0;
      uint16_t member_cpid = 0;
      const bool exists = source.read_object(object.opid, 0, member_cpid, member);
      if (!exists) {
        member.clear();
        member_cpid = 0;
      }
      if (condition == nullptr) {
        append(object.opid, member_cpid, member.data(), member.size(), record_flags);
      } else if (exists) {
        bool match = false;
        try {
          context.bind_object(member.data(), member.size(), member_cpid);
          match = condition->check(context);
        } catch (const QueryServerException&) {
          match = false;  // the object does not match; the walk goes on
        }
        if (match) {
          append(object.opid, member_cpid, member.data(), member.size(), record_flags);
          if ((flags & qf_send_loaded) != 0) {
            for (const loaded_object* lo = context.loaded(); lo != nullptr; lo = lo->next) {
              append(lo->opid, lo->cpid, lo->data, lo->size, record_flag_extra);
            }
          }
        }
        context.reset();
      }
    }
    source.forget_unsent();
    last = cursor.opid;
    cursor = next;
    examined++;
  }
  dbs_request r;
  r.cmd = cmd_query_result;
  r.arg1 = 1;
  r.arg4 = uint32_t(reply_.size() - header_size);
  r.arg8 = cursor.opid == 0 || cursor.sid != own ? 0 : last;
  send(r, reply_.data() + header_size, reply_.size() - header_size);
}

}  // namespace tarvo
