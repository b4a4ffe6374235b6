// Console: trace filtering, time stamps, long formats, log files and the fatal report.
#include "support/console.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace tarvo {
namespace {

// Records each output call as one piece of text; becomes the active console while it lives.
class recording_console : public console {
 public:
  // The active console is one shared pointer, so the destructor clears it; otherwise later
  // messages would go through a destroyed object.
  recording_console() { set_active_console(this); }
  ~recording_console() override { set_active_console(nullptr); }

  void output(int kind, const char* format, va_list args) override {
    // vsnprintf cuts text beyond 2047 characters; the longest piece these tests expect has 256.
    char buf[2048];
    vsnprintf(buf, sizeof buf, format, args);
    pieces.push_back(buf);
    kinds.push_back(kind);
  }
  std::string all() const {
    std::string s;
    for (const auto& p : pieces) s += p;
    return s;
  }

  std::vector<std::string> pieces;
  // Grows in step with pieces, but tests clear pieces alone, so after a clear the indexes no
  // longer match.
  std::vector<int> kinds;
};

// 14:03:09 on 5 March 2012.
void fixed_clock(std::tm* t) {
  *t = std::tm{};
  t->tm_hour = 14;
  t->tm_min = 3;
  t->tm_sec = 9;
  t->tm_mday = 5;
  // tm_mon counts from 0, so 2 is March, and tm_year counts from 1900, so it holds 112.
  t->tm_mon = 2;
  t->tm_year = 2012 - 1900;
}

// The mask and the clock are global, so both are set before each test and put back after it. The
// member rec is built before SetUp runs and destroyed after TearDown.
class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_trace_mask(default_trace_mask);
    set_console_clock(fixed_clock);
  }
  void TearDown() override {
    set_trace_mask(default_trace_mask);
    set_console_clock(nullptr);
  }
  recording_console rec;
};

TEST_F(ConsoleTest, MaskFiltering) {
  // A row expects output when class and mask share a bit other than the time stamp's. The always
  // class passes even an empty mask, while error does not.
  struct {
    uint32_t mask;
    uint32_t cls;
    bool written;
  } cases[] = {
      {default_trace_mask, trace_class::object, false},
      {default_trace_mask, trace_class::object | trace_class::time_stamp, false},  // bit 0 is no class
      {default_trace_mask, trace_class::time_stamp, false},
      {trace_class::all, trace_class::time_stamp, false},
      {default_trace_mask, trace_class::always | trace_class::time_stamp, true},
      {trace_class::none, trace_class::always, true},
      {default_trace_mask, trace_class::error, true},
      {default_trace_mask, trace_class::important, true},
      {default_trace_mask, trace_class::warning, false},
      {default_trace_mask, trace_class::object | trace_class::error, true},  // any class matches
      {trace_class::none, trace_class::error, false},
      {trace_class::all, trace_class::gc, true},
  };
  for (const auto& c : cases) {
    // Emptied for each row, so that a leftover piece can't pass for output of the current one.
    rec.pieces.clear();
    set_trace_mask(c.mask);
    console_message(c.cls, "x");
    EXPECT_EQ(!rec.pieces.empty(), c.written) << "mask " << c.mask << " class " << c.cls;
  }
}

TEST_F(ConsoleTest, TimeStampFormat) {
  console_message(trace_class::error | trace_class::time_stamp, "disk %s at %d\n", "full", 7);
  ASSERT_EQ(rec.pieces.size(), 1u);
  EXPECT_EQ(rec.pieces[0], "14:03.09 05-MAR-2012: disk full at 7\n");
  // The stamp and the text arrive in a single output call, with the stamp already formatted in
  // front.
  EXPECT_EQ(rec.kinds[0], co_trace);

  rec.pieces.clear();
  console_message(trace_class::error, "plain %d\n", 1);
  ASSERT_EQ(rec.pieces.size(), 1u);
  EXPECT_EQ(rec.pieces[0], "plain 1\n");
}

TEST_F(ConsoleTest, LongFormatIsWrittenInTwoPiecesStampFirst) {
  // The format is 240 + 2 = 242 characters, too long to share the 256 with a stamp, so the stamp
  // goes out in its own call.
  std::string long_format(240, 'a');
  long_format += "%d";
  console_message(trace_class::error | trace_class::time_stamp, long_format.c_str(), 42);
  ASSERT_EQ(rec.pieces.size(), 2u);
  EXPECT_EQ(rec.pieces[0], "14:03.09 05-MAR-2012: ");
  EXPECT_EQ(rec.pieces[1], std::string(240, 'a') + "42");
}

TEST_F(ConsoleTest, LongestOnePieceFormatIsNotCut) {
  // 235 characters plus 21 is exactly 256: still one piece, and the conversion at the very end
  // of the format must survive the splice.
  std::string format(233, 'b');
  format += "%d";
  console_message(trace_class::error | trace_class::time_stamp, format.c_str(), 9);
  ASSERT_EQ(rec.pieces.size(), 1u);
  EXPECT_EQ(rec.pieces[0], "14:03.09 05-MAR-2012: " + std::string(233, 'b') + "9");
}

TEST_F(ConsoleTest, OutputKinds) {
  console_output("o%d", 1);
  console_message(trace_class::error, "m");
  ASSERT_EQ(rec.kinds.size(), 2u);
  EXPECT_EQ(rec.kinds[0], co_plain);
  EXPECT_EQ(rec.kinds[1], co_trace);
  EXPECT_EQ(rec.all(), "o1m");
}

// A FILE whose close is observable.
struct cookie_state {
  // Must outlive the FILE made over it, because the write and close hooks store through this
  // pointer.
  std::string text;
  bool closed = false;
};

FILE* observed_file(cookie_state* st) {
  cookie_io_functions_t io{};
  io.write = [](void* c, const char* buf, size_t n) -> ssize_t {
    static_cast<cookie_state*>(c)->text.append(buf, n);
    // Reporting all n bytes as taken matters: stdio treats a smaller count as a write error.
    return ssize_t(n);
  };
  io.close = [](void* c) -> int {
    static_cast<cookie_state*>(c)->closed = true;
    return 0;
  };
  return fopencookie(st, "w", io);
}

TEST(ConsoleLogFile, BaseConsoleCopiesOutputAndCloseFlagDecides) {
  console base;  // the active console while it lives (the default one was active)
  ASSERT_EQ(get_active_console(), &base);
  cookie_state first, second, third;
  FILE* first_file = observed_file(&first);
  set_log_file(first_file, false);

  testing::internal::CaptureStdout();
  console_output("hello %d\n", 5);
  console_log("only log\n");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "hello 5\n");
  // stdio may buffer this stream and the test never flushes it, so the check relies on the text
  // being pushed through by the console calls.
  EXPECT_EQ(first.text, "hello 5\nonly log\n");

  // Without the close flag the old file stays open but is no longer written.
  set_log_file(observed_file(&second), false);
  testing::internal::CaptureStdout();
  console_output("two\n");
  (void)testing::internal::GetCapturedStdout();
  EXPECT_FALSE(first.closed);
  EXPECT_EQ(first.text, "hello 5\nonly log\n");
  EXPECT_EQ(second.text, "two\n");

  // With the flag the previous file is closed.
  set_log_file(observed_file(&third), true);
  EXPECT_TRUE(second.closed);
  // Passing null detaches the log as well, so the console keeps no stream whose cookie_state dies
  // with this test.
  set_log_file(nullptr, true);
  EXPECT_TRUE(third.closed);
  EXPECT_FALSE(first.closed);
  // No call with the close flag ever replaced this file, so it is still the test's to close, while
  // its cookie_state exists.
  fclose(first_file);
}

TEST(ConsoleInput, ReadsLinesFromStandardInputUntilItsEnd) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const char text[] = "first line\nsecond\n0123456789";
  ASSERT_EQ(write(fds[1], text, sizeof text - 1), ssize_t(sizeof text - 1));
  // With the write end closed, the reader meets end of file after the last byte instead of
  // blocking.
  close(fds[1]);
  // Keeps the real standard input so that it can be put back after the loop.
  int saved = dup(0);
  ASSERT_EQ(dup2(fds[0], 0), 0);
  close(fds[0]);
  clearerr(stdin);

  char buf[8];
  std::vector<std::string> lines;
  while (console_read_line(buf, sizeof buf)) lines.push_back(buf);
  dup2(saved, 0);
  close(saved);
  // The loop ran into end of file, and that sticky flag would make later reads from stdin fail.
  clearerr(stdin);
  // At most size-1 characters per call, newline kept.
  EXPECT_EQ(lines, (std::vector<std::string>{"first l", "ine\n", "second\n", "0123456", "789"}));
}

TEST(ConsoleActive, DestroyedConsoleHandsBackToDefault) {
  console* def = &console::default_console();
  ASSERT_EQ(get_active_console(), def);
  {
    console a;
    EXPECT_EQ(get_active_console(), &a);
    console b;  // a non-default console is active: b does not take over
    EXPECT_EQ(get_active_console(), &a);
  }
  // Locals die in reverse order, b before a, so this sees the state after the active console
  // itself has gone.
  EXPECT_EQ(get_active_console(), def);
}

TEST(ConsoleTable, TraceClassesInOrder) {
  // The checks below go by position, so adding or reordering a trace class means updating them.
  ASSERT_EQ(trace_class_table_size, 11u);
  EXPECT_STREQ(trace_class_table[0].name, "error");
  EXPECT_STREQ(trace_class_table[0].description, "messages about some non-fatal errors");
  EXPECT_EQ(trace_class_table[8].value, 0x200u);
  EXPECT_STREQ(trace_class_table[9].name, "all");
  EXPECT_EQ(trace_class_table[10].value, 0u);
}

TEST(ConsoleDeathTest, ErrorReportsAndAborts) {
  // This style runs the child by starting the test binary afresh, which avoids forking with other
  // threads alive.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The console writes to standard output; the death test matches standard error.
  EXPECT_DEATH(
      {
        dup2(2, 1);
        console_error("fatal: %s\n", "gone");
      },
      "fatal: gone");
  // The pattern below looks for this name, since the failure message must hold the source text of
  // the condition along with the file name.
  int two = 2;
  EXPECT_DEATH(
      {
        dup2(2, 1);
        TARVO_ASSERT(two == 3);
      },
      "console_test.cc.*two == 3");
}

}  // namespace
}  // namespace tarvo
