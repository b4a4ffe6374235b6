// objlens's single answer: a message page replaces the page whole, nothing is written twice,
// and console messages end the program with exit code 0.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tools/objlens/browser_console.h"
#include "tools/objlens/cgi_reply.h"
#include "tools/objlens/object_page.h"
#include "written_text.h"

namespace tarvo::objlens {
namespace {

TEST(ObjlensReply, AMessageReplacesThePageAndOnlyOneAnswerIsWritten) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  {
    // The first message decides the answer. The second message, both pages and the late message
    // leave no trace in f, so a failure reported twice still gives one well-formed reply.
    cgi_reply reply(f);
    reply.message("Server is disconnected");
    reply.message("Authorization procedure fails at server");
    reply.finish("PAGE");
    reply.finish("PAGE AGAIN");
    reply.message("late");
    EXPECT_EQ(written(f), message_page("Server is disconnected"));
  }
  std::FILE* g = std::tmpfile();
  cgi_reply plain(g);
  plain.finish("PAGE");
  EXPECT_EQ(written(g), "PAGE");
  std::fclose(f);
  std::fclose(g);
}

TEST(ObjlensReplyDeathTest, ConsoleMessagesEndTheProgramWithTheirPage) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // The reply goes to stderr because that is the stream a death test matches. If console_output
  // returned, the child would not exit and the test would fail.
  EXPECT_EXIT(
      {
        cgi_reply reply(stderr);
        browser_console c(reply);
        console_output("Failed to connect server '%s': %s\n", "h<1>", "refused");
        std::fputs("not reached", stderr);
      },
      ::testing::ExitedWithCode(0),
      "<H1><FONT COLOR=\"#FF0000\">Failed to connect server 'h&lt;1&gt;': refused\n</FONT></H1>");
  // The page is already out when the error comes, so the program just ends. The anchors in the
  // pattern reject a message page appended to it.
  EXPECT_EXIT(
      {
        cgi_reply reply(stderr);
        browser_console c(reply);
        reply.finish("PAGE");
        console_error("Communication with server failed: %s\n", "reset");
      },
      ::testing::ExitedWithCode(0), "^PAGE$");
}

}  // namespace
}  // namespace tarvo::objlens
