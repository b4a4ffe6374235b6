// objlens's view of a database: one storage connection per storage listed in the database's
// configuration file, and the object page of one object. Used by the program's main thread;
// the connection callbacks come from the receiver threads and only record a message.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/dbs_client_storage.h"
#include "tools/objlens/cgi_reply.h"
#include "tools/objlens/object_page.h"

namespace tarvo::objlens {

inline constexpr const char* msg_no_config = "Failed to open database configuration file";
inline constexpr const char* msg_bad_config = "Bad format of configuration file";
inline constexpr const char* msg_no_storage = "Storage is not in configuration file or not available";
inline constexpr const char* msg_no_object = "Object is not in the database";
inline constexpr const char* msg_abstract_root = "Abstract root object";
inline constexpr const char* msg_no_class = "Class of the object is not in the database";
inline constexpr const char* msg_disconnected = "Server is disconnected";
inline constexpr const char* msg_login_refused = "Authorization procedure fails at server";

// Longest line read from the configuration file.
inline constexpr std::size_t config_line_limit = 1024;
// Most storages a configuration file may declare (sids are 16-bit).
inline constexpr long max_storages = 65536;

class database_browser : public dbs_application {
 public:
  // `links.database` names the database. REQUIRES: reply outlives the browser.
  database_browser(cgi_reply& reply, link_base links);
  ~database_browser() override;
  database_browser(const database_browser&) = delete;
  database_browser& operator=(const database_browser&) = delete;

  // Reads the configuration file and opens every storage it lists, without a user name. A
  // storage whose login fails keeps a null slot. ok = false with the message otherwise.
  // A connection that cannot be made is reported on the console (which ends the program).
  page_result open();
  // The object page of sid:opid, or the message to show instead.
  page_result object_page(std::uint32_t sid, std::uint32_t opid);
  // Logs out of every open storage.
  void close();

  // dbs_application: a disconnection or a refused login becomes the answer's message page.
  void invalidate(sid_t, opid_t) override {}
  void disconnected(sid_t sid) override;
  void login_refused(sid_t sid) override;
  void receive_message(std::uint32_t) override {}

  // Connection attempts per storage, one second apart: a web request cannot wait long for a
  // server that is down.
  int connect_attempts = 2;

 private:
  cgi_reply& reply_;
  const link_base links_;
  std::vector<std::unique_ptr<dbs_client_storage>> storages_;  // indexed by sid
  std::vector<std::uint8_t> load_buf_;
  std::vector<std::uint8_t> cls_buf_;
};

}  // namespace tarvo::objlens
