// objlens's database side against a scripted server: what the server answers to the load and
// class requests, and to the login, decides between the object page and each message page.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "client/scripted_server.h"
#include "protocol/object_record.h"
#include "testutil/temp_dir.h"
#include "tools/objlens/database_browser.h"
#include "written_text.h"

namespace tarvo::objlens {
namespace {

using tarvo::testing::received_request;
using tarvo::testing::scripted_server;

// Runs one request of a browser over "s.cfg" (one storage: the scripted server) in a folder
// of its own; returns the answer written.
class BrowserAgainstScriptedServer : public ::testing::Test {
 protected:
  // The configuration file holds the number of storages and then sid:address lines. The browser is
  // given the plain name "s" and looks in the working folder, so each test moves into a folder of
  // its own and keeps the former one for TearDown.
  void SetUp() override {
    std::ofstream(dir_.file("s.cfg")) << "1\n0:" << server_.address() << "\n";
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    cwd_ = cwd;
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  }
  // Leaves the folder while dir_ still exists, since the fixture's members are destroyed after
  // TearDown.
  void TearDown() override { ASSERT_EQ(chdir(cwd_.c_str()), 0); }

  // Asks for opid 0x10005 in the given storage. The object is requested after open() has
  // succeeded; a failure of either step leaves its text in page, which then goes out as a message
  // page.
  std::string answer(std::uint32_t sid = 0) {
    std::FILE* f = std::tmpfile();
    std::string out;
    {
      // The inner block ends the browser and the reply before f, which the reply writes to, is
      // closed.
      cgi_reply reply(f);
      database_browser browser(reply, {"host", "/objlens", "s"});
      page_result page = browser.open();
      if (page.ok) page = browser.object_page(sid, 0x10005);
      reply.finish(page.ok ? page.text : message_page(page.text));
      browser.close();
      out = written(f);
    }
    std::fclose(f);
    return out;
  }

  testutil::temp_dir dir_{"objlens_browser"};
  scripted_server server_;
  std::string cwd_;
};

// One signed field of 4 bytes, so the record 0, 0, 0, 42 is shown as n = 42.
std::vector<std::uint8_t> int_class() {
  dbs_class_descriptor d;
  d.fixed_size = 4;
  d.fields = {{fld_signed_integer, 0, 4, 1, 0}};
  EXPECT_EQ(d.set_names("Counter", {"n"}), descriptor_status::ok);
  return d.pack();
}

TEST_F(BrowserAgainstScriptedServer, ServerAnswersDecideThePage) {
  struct {
    const char* what;
    cpid_t cpid;
    std::uint32_t announced;  // record size in the header
    std::vector<std::uint8_t> data;
    std::vector<std::uint8_t> descriptor;
    std::string shown;  // part of the answer
  } cases[] = {
      {"the object", 7, 4, {0, 0, 0, 42}, int_class(), "<TR><TD>n</TD><TD>42</TD></TR>"},
      {"free entry", 0, 0, {}, {}, msg_no_object},
      {"raw class", RAW_CPID, 0, {}, {}, msg_abstract_root},
      {"no descriptor", 7, 4, {0, 0, 0, 1}, {}, msg_no_class},
      {"descriptor of three bytes", 7, 4, {0, 0, 0, 1}, {1, 2, 3}, msg_bad_descriptor},
      {"record shorter than its class", 7, 2, {0, 1}, int_class(), msg_bad_object},
      {"record longer than the reply", 7, 400, {0, 0, 0, 1}, int_class(), msg_bad_object},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case runs a server of its own and points s.cfg at it; the fixture's server_ is not
    // started in this test.
    scripted_server server;
    server.start([&c](scripted_server& s, const received_request& r) {
      dbs_request h;
      if (r.header.cmd == cmd_load) {
        std::vector<std::uint8_t> body(object_record_header::wire_size);
        object_record_header rh;
        rh.opid = r.header.arg4;
        rh.cpid = c.cpid;
        // The announced size is independent of the bytes sent: 400 announced with 4 sent, and 2
        // against a class of 4, must both end in msg_bad_object.
        rh.size = c.announced;
        rh.pack(body.data());
        body.insert(body.end(), c.data.begin(), c.data.end());
        h.cmd = cmd_object;
        h.arg4 = std::uint32_t(body.size());
        s.send(h, body.data(), body.size());
      } else if (r.header.cmd == cmd_get_class) {
        h.cmd = cmd_class;
        // Length 0 means that there is no descriptor and gives msg_no_class, while three bytes do
        // arrive but cannot be unpacked.
        h.arg4 = std::uint32_t(c.descriptor.size());
        s.send(h, c.descriptor.data(), c.descriptor.size());
      }
    });
    std::ofstream("s.cfg") << "1\n0:" << server.address() << "\n";
    const std::string page = answer();
    EXPECT_NE(page.find(c.shown), std::string::npos) << page;
    // rfind gives the last match, so position 0 proves both that the header is there and that it
    // is not repeated further down.
    EXPECT_EQ(page.rfind("Content-type: text/html\n\n"), 0u) << "one header block, at the start";
  }
}

TEST_F(BrowserAgainstScriptedServer, RefusedOrEndedLoginsAreShown) {
  server_.login_reply = cmd_refused;
  server_.start();
  EXPECT_EQ(answer(), message_page(msg_login_refused));

  scripted_server bye;
  bye.login_reply = cmd_bye;
  bye.start();
  std::ofstream("s.cfg") << "1\n0:" << bye.address() << "\n";
  EXPECT_EQ(answer(), message_page(msg_disconnected));
}

TEST_F(BrowserAgainstScriptedServer, ConfigurationFileFormat) {
  server_.start();
  std::ofstream("s.cfg") << "x\n";
  EXPECT_EQ(answer(), message_page(msg_bad_config));
  std::ofstream("s.cfg") << "70000\n";
  EXPECT_EQ(answer(), message_page(msg_bad_config));
  // Storage 1 is below the count of 2 but has no line of its own, and the line for 5 must not
  // stand in for it.
  std::ofstream("s.cfg") << "2\n5:elsewhere:1\n";
  EXPECT_EQ(answer(1), message_page(msg_no_storage)) << "sid 5 is not below 2 and is skipped";
}

}  // namespace
}  // namespace tarvo::objlens
