// objlens page rendering: one stored object (its class descriptor and record bytes) as an
// HTML table, and the browser's message pages. Pure functions over their arguments: safe
// from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/class_descriptor_format.h"

namespace tarvo::objlens {

// The header block and document start of every answer.
inline constexpr const char* content_type = "Content-type: text/html\n\n";
inline constexpr const char* doctype = "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 3.2//EN\">";

// Longest label (nested field names and indices) kept; longer ones are cut.
inline constexpr std::size_t label_limit = 512;
// Largest page built; an object that needs more gets a message page instead.
inline constexpr std::size_t page_limit = std::size_t(16) << 20;
// Most fields and items (array elements at every level) one page visits.
inline constexpr std::uint64_t item_limit = std::uint64_t(1) << 20;
// Deepest nesting of structures followed.
inline constexpr int nesting_limit = 64;

// Messages of the pages built from malformed server data.
inline constexpr const char* msg_bad_descriptor = "Malformed class descriptor";
inline constexpr const char* msg_bad_object = "Object does not match its class descriptor";
inline constexpr const char* msg_too_large = "Object is too large to show";

// Appends text with <, >, & and " replaced by their entities.
void append_escaped(std::string& out, std::string_view text);
std::string escaped(std::string_view text);

// The whole answer of a message page (header block included); the message is escaped.
std::string message_page(std::string_view message);

// What links to other objects are built from (all escaped when written).
struct link_base {
  std::string host;      // HTTP_HOST
  std::string script;    // SCRIPT_NAME
  std::string database;  // database name as given in the request
};

struct page_result {
  bool ok = false;
  // ok: the whole answer (header block included); otherwise the text of the message page.
  std::string text;
};

// The object page of object sid:opid whose record holds `size` bytes at `data`, for a class
// descriptor that passed dbs_class_descriptor::unpack. Every read stays inside the record; a
// record or descriptor that does not fit gives ok = false with the message to show.
page_result render_object_page(const link_base& links, std::uint16_t sid, std::uint32_t opid,
                               const dbs_class_descriptor& desc, const std::uint8_t* data,
                               std::size_t size);

}  // namespace tarvo::objlens
