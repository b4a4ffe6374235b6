// objlens's database connections and object lookup (see database_browser.h).
#include "tools/objlens/database_browser.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "protocol/object_record.h"
#include "tools/objlens/browser_request.h"

namespace tarvo::objlens {

namespace {

// Turns a configuration file into a table of open storage connections, and one object id into a
// finished page. open() fills storages_, whose index is the sid; object_page() then loads the
// record, fetches its class descriptor and hands both to render_object_page. Problems met on this
// path come back as a page_result with ok false, while the connection callbacks go straight to
// reply_, whose remembered message is written in place of the page.
constexpr std::size_t buffer_capacity = 4096;

page_result failure(const char* message) {
  page_result r;
  r.text = message;
  return r;
}

// A decimal number at the start of s (after white space); end is set past it.
bool decimal(const char* s, long& out, const char** end) {
  // strtol reports overflow through errno and never clears it, so it is zeroed first. For "1:host"
  // out becomes 1 and end points at the colon.
  errno = 0;
  char* e = nullptr;
  long v = std::strtol(s, &e, 10);
  if (e == s || errno == ERANGE) return false;
  out = v;
  *end = e;
  return true;
}

}  // namespace

database_browser::database_browser(cgi_reply& reply, link_base links)
    : reply_(reply), links_(std::move(links)) {
  load_buf_.reserve(buffer_capacity);
  cls_buf_.reserve(buffer_capacity);
}

database_browser::~database_browser() { close(); }

page_result database_browser::open() {
  const std::string file = configuration_file(links_.database);
  std::FILE* f = file.empty() ? nullptr : std::fopen(file.c_str(), "r");
  if (f == nullptr) return failure(msg_no_config);
  char line[config_line_limit];
  long n = 0;
  const char* rest = nullptr;
  if (std::fgets(line, sizeof line, f) == nullptr || !decimal(line, n, &rest) || n < 0 ||
      n > max_storages) {
    std::fclose(f);
    return failure(msg_bad_config);
  }
  storages_.clear();
  // Slots start null, meaning not available; a count of 0 is accepted and leaves every sid refused
  // later.
  storages_.resize(std::size_t(n));
  while (std::fgets(line, sizeof line, f) != nullptr) {
    long sid = 0;
    // Lines that are not N:address with N below the declared count are skipped, not treated as
    // errors. With a count of 2, "1:alpha:6100 note" opens storage 1 at alpha:6100, and "2:beta"
    // is ignored.
    if (!decimal(line, sid, &rest) || *rest != ':' || sid < 0 || sid >= n) continue;
    rest++;
    std::size_t len = 0;
    while (rest[len] != '\0' && std::strchr(" \t\r\n\f\v", rest[len]) == nullptr) len++;
    if (len == 0) continue;
    const std::string address(rest, len);
    // A later line for the same storage replaces the earlier one.
    storages_[std::size_t(sid)].reset();
    auto storage = std::make_unique<dbs_client_storage>(this, sid_t(sid));
    storage->connect_attempts = connect_attempts;
    if (storage->open(address.c_str(), nullptr, nullptr)) {
      storages_[std::size_t(sid)] = std::move(storage);
    }
  }
  std::fclose(f);
  page_result ok;
  ok.ok = true;
  return ok;
}

page_result database_browser::object_page(std::uint32_t sid, std::uint32_t opid) {
  // This check also makes the later cast of sid to 16 bits lossless, since the table holds at most
  // 65536 slots.
  if (sid >= storages_.size() || storages_[sid] == nullptr) return failure(msg_no_storage);
  dbs_client_storage& storage = *storages_[sid];
  if (!storage.load(opid, 0, load_buf_)) return failure(msg_disconnected);
  object_record_reader reader(load_buf_.data(), load_buf_.size());
  object_record_view record;
  if (reader.next(record) != ps_ok) return failure(msg_bad_object);
  const cpid_t cpid = record.header.cpid;
  if (cpid == 0) return failure(msg_no_object);
  if (cpid == RAW_CPID) return failure(msg_abstract_root);
  if (!storage.get_class(cpid, cls_buf_)) return failure(msg_disconnected);
  if (cls_buf_.empty()) return failure(msg_no_class);
  dbs_class_descriptor desc;
  if (dbs_class_descriptor::unpack(cls_buf_.data(), cls_buf_.size(), &desc) !=
      descriptor_status::ok) {
    return failure(msg_bad_descriptor);
  }
  return render_object_page(links_, std::uint16_t(sid), opid, desc, record.data,
                            record.header.size);
}

// Slots are reset, so a second run from the destructor finds nothing to log out.
void database_browser::close() {
  for (auto& s : storages_) {
    if (s != nullptr) s->close();
    s.reset();
  }
}

void database_browser::disconnected(sid_t) { reply_.message(msg_disconnected); }

void database_browser::login_refused(sid_t) { reply_.message(msg_login_refused); }

}  // namespace tarvo::objlens
