// objlens main flow (see objlens.h).
#include "tools/objlens/objlens.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "support/version.h"
#include "tools/objlens/browser_console.h"
#include "tools/objlens/browser_request.h"
#include "tools/objlens/cgi_reply.h"
#include "tools/objlens/database_browser.h"

namespace tarvo::objlens {

// Runs one request from environment to answer: QUERY_STRING is parsed, the database opened, the
// object rendered, and the result written through one cgi_reply. A step that fails supplies its
// message for that same single write. Command line options are handled first and need neither
// reply nor database. The declaration order matters, because the browser must be destroyed before
// the reply it refers to.
const char* const usage_text =
    "Usage: objlens [--help | --version]\n"
    "\n"
    "objlens is a CGI program: a web server runs it for each request and it answers with\n"
    "one HTML page showing one object of a database. The request is the query string:\n"
    "  database=NAME&storage=N   the root object of storage N\n"
    "  SID:OPID@NAME             object OPID of storage SID (both hexadecimal)\n"
    "NAME is a database configuration file in the working folder (\".cfg\" is appended\n"
    "unless present). Every reference is shown as a link to the object it names.\n"
    "Anyone who can reach the web server can read the whole database: protect it with the\n"
    "web server's access control.\n"
    "\n"
    "  --help      show this text\n"
    "  --version   show the version\n";

namespace {

// An unset variable becomes an empty string, as std::string may not be built from a null pointer.
std::string environment(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

bool under_web_server() {
  return std::getenv("GATEWAY_INTERFACE") != nullptr || std::getenv("REQUEST_METHOD") != nullptr;
}

}  // namespace

int run_objlens(int argc, char** argv, std::FILE* out, std::FILE* err) {
  // A web server can pass words of the query string as arguments, so under one they are never read
  // as options.
  if (argc > 1 && !under_web_server()) {
    if (std::strcmp(argv[1], "--help") == 0) {
      std::fputs(usage_text, out);
      return 0;
    }
    if (std::strcmp(argv[1], "--version") == 0) {
      std::fprintf(out, "objlens %s\n", version_string);
      return 0;
    }
    std::fprintf(err, "objlens: unknown option '%s'\n%s", argv[1], usage_text);
    return 2;
  }
  const char* query = std::getenv("QUERY_STRING");
  cgi_reply reply(out);
  if (query == nullptr) {
    reply.finish_empty();
    return 0;
  }
  browser_console console(reply);
  parse_result request = parse_query_string(query);
  if (!request.ok) {
    reply.finish(message_page(request.message));
    return 0;
  }
  link_base links{environment("HTTP_HOST"), environment("SCRIPT_NAME"), request.request.database};
  database_browser browser(reply, links);
  page_result page = browser.open();
  if (page.ok) page = browser.object_page(request.request.sid, request.request.opid);
  // A message recorded by a connection callback takes the place of either text. Writing before
  // close() keeps the logout from delaying or changing the answer.
  reply.finish(page.ok ? page.text : message_page(page.text));
  browser.close();
  return 0;
}

}  // namespace tarvo::objlens
