// objlens as its users meet it: a real tarvod holding a graph of objects, objlens run by
// lighttpd as a CGI program, and headless Chromium following every link; hostile requests
// through the same web server; the program's own command line.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>

#include "stored_graph.h"
#include "tarvod_fixture.h"
#include "web_peers.h"

#ifdef OBJLENS_HAVE_ZLIB
#include <zlib.h>
#endif

namespace tarvo::objlens {
namespace {

using namespace testing;

// Text of an HTML fragment as Chromium serialises it: tags dropped, entities decoded.
std::string text_of(const std::string& html) {
  // Tags are dropped in a first pass and entities decoded in a second. The order matters:
  // "&lt;b&gt;" must come out as the text "<b>", which a tag filter running after the decoding
  // would delete.
  std::string plain;
  bool tag = false;
  for (char c : html) {
    // A '>' that closes no tag falls through to the last branch and is kept as text.
    if (c == '<') tag = true;
    else if (c == '>' && tag) tag = false;
    else if (!tag) plain += c;
  }
  std::string out;
  for (std::size_t i = 0; i < plain.size(); i++) {
    // Decoded output is never scanned again, so "&amp;lt;" yields "&lt;" and not "<". No entry is
    // a prefix of another, so their order has no effect. A non-breaking space becomes a plain one.
    static const std::pair<const char*, char> entities[] = {
        {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&amp;", '&'}, {"&nbsp;", ' '}};
    bool done = false;
    for (const auto& [name, ch] : entities) {
      if (plain.compare(i, std::strlen(name), name) == 0) {
        out += ch;
        // The loop's own i++ takes the last character: "&lt;" adds 3 here and 1 there.
        i += std::strlen(name) - 1;
        done = true;
        break;
      }
    }
    if (!done) out += plain[i];
  }
  return out;
}

// What one page is checked by: the title names the object, the cells are compared with the stored
// graph's expected rows, and the links feed the next level of the walk.
struct parsed_page {
  std::string title;
  rows cells;                      // label, value of every data row
  std::vector<std::string> links;  // every href, decoded
};

// Searches for lower-case tags in the exact form Chromium serialises. objlens itself writes
// upper-case markup such as "<A HREF=", so a raw response body would yield no rows or links here.
parsed_page parse_dom(const std::string& dom) {
  parsed_page p;
  std::size_t t = dom.find("<title>"), te = dom.find("</title>");
  if (t != std::string::npos && te != std::string::npos) p.title = text_of(dom.substr(t + 7, te - t - 7));
  for (std::size_t at = dom.find("<tr"); at != std::string::npos; at = dom.find("<tr", at + 1)) {
    std::size_t end = dom.find("</tr>", at);
    if (end == std::string::npos) break;
    const std::string tr = dom.substr(at, end - at);
    std::vector<std::string> tds;
    for (std::size_t c = tr.find("<td>"); c != std::string::npos; c = tr.find("<td>", c + 1)) {
      std::size_t ce = tr.find("</td>", c);
      tds.push_back(tr.substr(c + 4, ce - c - 4));
    }
    // Rows without exactly two plain <td> cells add no data row, but their links are still
    // collected below.
    if (tds.size() == 2) p.cells.push_back({text_of(tds[0]), text_of(tds[1])});
    const std::string href = "<a href=\"";
    // Only anchors inside table rows are seen. A quote within the value is serialised as &quot;,
    // so the next '"' ends it, and text_of turns the rest back into a URL that can be requested.
    for (std::size_t h = tr.find(href); h != std::string::npos; h = tr.find(href, h + 1)) {
      std::size_t he = tr.find('"', h + href.size());
      p.links.push_back(text_of(tr.substr(h + href.size(), he - h - href.size())));
    }
  }
  return p;
}

// Errors tidy finds in a page (warnings are allowed: the markup is HTML 3.2 as written).
std::string tidy_errors(const std::string& html) {
  testutil::temp_dir d("objlens_tidy");
  std::ofstream(d.file("page.html")) << html;
  program_result r = run_program({"/usr/bin/tidy", "-q", "-e", d.file("page.html")}, 30000);
  // tidy exits with 0 for no findings, 1 for warnings and 2 for errors. The -1 of run_program
  // after a time-out and the 127 of a failed exec are reported as errors too.
  if (r.exit_code == 0 || r.exit_code == 1) return "";
  return "tidy exit " + std::to_string(r.exit_code) + ": " + r.err;
}

// Everything the web tests share: one tarvod with the graph, a fresh one whose root is still
// abstract, and lighttpd running objlens from a cgi-bin folder with the configuration files.
struct web_setup {
  std::string missing;  // the peers this machine lacks: the tests are skipped
  std::string failed;   // what went wrong while setting up: the tests fail
  // Members are destroyed in reverse order, so lighttpd is stopped before the object of the folder
  // it serves and before the tarvods that objlens connects to. Keep `web` declared last.
  std::unique_ptr<tarvo::testing::running_server> server, fresh, locked;
  stored_graph graph;
  std::unique_ptr<testutil::temp_dir> www;
  std::unique_ptr<lighttpd_server> web;

  // Stops at the first problem with one of the two strings set; pointers not reached by then stay
  // null. base() and the test bodies may therefore be used only when both strings are empty.
  web_setup() {
    if (!lighttpd_server::installed() || !chromium::installed() || access("/usr/bin/tidy", X_OK) != 0) {
      missing = "lighttpd, chromium or tidy is not installed (scripts/packages.txt lists them)";
      return;
    }
    server = std::make_unique<tarvo::testing::running_server>();
    fresh = std::make_unique<tarvo::testing::running_server>();
    // Only users of its password file may log in.
    locked = std::make_unique<tarvo::testing::running_server>(
        "", "127.0.0.1", std::vector<std::pair<std::string, std::string>>{{"passwd", "alice secret\n"}},
        std::vector<std::string>{"-p", "passwd"});
    if (!server->up() || !fresh->up() || !locked->up()) {
      failed = "tarvod did not start: " + server->output() + fresh->output() + locked->output();
      return;
    }
    if (!graph.store(server->address())) {
      failed = "storing the graph failed: " + server->output();
      return;
    }
    www = std::make_unique<testutil::temp_dir>("objlens_www");
    const std::string bin = www->file("cgi-bin");
    std::filesystem::create_directory(bin);
    std::filesystem::copy_file(OBJLENS_PATH, bin + "/objlens");
    // lighttpd is configured to execute the file itself, with no interpreter, so the copy needs
    // its execute bits.
    chmod((bin + "/objlens").c_str(), 0755);
    const std::string db = read_file(server->config_file());
    // One working configuration under several names. The name with raw markup serves the direct
    // run, where the query arrives undecoded; the percent-encoded one serves requests through
    // lighttpd. Since .hidden.cfg has valid contents, its refusal must come from the name.
    for (const char* name : {"db.cfg", "x\"<script>'.cfg", "x%22%3Cscript%3E'.cfg", ".hidden.cfg"}) {
      std::ofstream(bin + "/" + name) << db;
    }
    // A valid file one folder above cgi-bin: the "../x" request would succeed if objlens followed
    // the path, so its failure is not merely a missing file.
    std::ofstream(www->file("x.cfg")) << db;
    std::ofstream(bin + "/fresh.cfg") << read_file(fresh->config_file());
    std::ofstream(bin + "/locked.cfg") << read_file(locked->config_file());
    // The port is picked but no server is started on it, which gives the failed connection its own
    // test case.
    std::ofstream(bin + "/down.cfg") << "1\n0:127.0.0.1:" << free_port() << "\n";
    web = std::make_unique<lighttpd_server>(www->path());
    if (!web->running()) failed = "lighttpd did not start";
  }

  std::string base() const { return "http://" + web->host() + "/cgi-bin/objlens"; }
};

web_setup* setup = nullptr;

class ObjlensWeb : public ::testing::Test {
 protected:
  // GoogleTest calls this once before the first test of the suite, so all its tests use the same
  // servers and graph. A test that changed the stored objects would disturb the others.
  static void SetUpTestSuite() { setup = new web_setup(); }
  static void TearDownTestSuite() {
    delete setup;
    setup = nullptr;
  }
  void SetUp() override {
    // A skip or a fatal failure in SetUp keeps the test body from running, so the bodies use
    // setup->web without checking it.
    if (!setup->missing.empty()) GTEST_SKIP() << setup->missing;
    ASSERT_EQ(setup->failed, "");
  }
};

TEST_F(ObjlensWeb, BrowserFollowsEveryLinkAndEveryPageShowsTheStoredValues) {
  const std::string base = setup->base();
  const auto& objects = setup->graph.objects();
  // `seen` holds URLs and `shown` object ids. They differ because one object can have several
  // addresses: the walk enters the root by "database=db&storage=0", while links use the
  // "0:<opid>@db" form.
  std::set<std::string> seen;
  std::set<opid_t> shown;
  std::vector<std::string> level = {base + "?database=db&storage=0"};
  seen.insert(level[0]);
  while (!level.empty()) {
    // Chromium starts slowly: fetch one level of the walk with a few processes at once.
    std::vector<std::string> doms(level.size());
    // Groups of four: 10 pages are fetched as 4, 4 and 2. `doms` has its full size beforehand and
    // each thread writes only its own element, so no lock is needed; the joins come before
    // anything is read.
    for (std::size_t from = 0; from < level.size(); from += 4) {
      std::vector<std::thread> workers;
      for (std::size_t i = from; i < std::min(level.size(), from + 4); i++) {
        // `i` is captured by value because the loop changes it while the thread is starting.
        workers.emplace_back([&, i] { doms[i] = chromium::dump_dom(level[i]); });
      }
      for (auto& w : workers) w.join();
    }
    std::vector<std::string> next;
    for (std::size_t i = 0; i < level.size(); i++) {
      SCOPED_TRACE(level[i]);
      parsed_page page = parse_dom(doms[i]);
      unsigned sid = 99, opid = 0;
      char cls[64] = "";
      // All three conversions must succeed: 'Object "Foo" 0:10000' gives class Foo, storage 0 and
      // opid 0x10000. An error page's title, or the empty one left by a failed Chromium run, stops
      // the test with the DOM printed. The width 63 leaves room for the terminating zero in cls.
      ASSERT_EQ(std::sscanf(page.title.c_str(), "Object \"%63[^\"]\" %x:%x", cls, &sid, &opid), 3)
          << doms[i];
      EXPECT_EQ(sid, 0u);
      auto it = objects.find(opid);
      ASSERT_NE(it, objects.end()) << page.title;
      EXPECT_EQ(cls, it->second.class_name);
      EXPECT_EQ(page.cells, it->second.expected);
      shown.insert(opid);
      for (const std::string& link : page.links) {
        // rfind with position 0 matches only at the very start, so this is a prefix test on the
        // script address.
        EXPECT_EQ(link.rfind(base + "?0:", 0), 0u) << link;
        EXPECT_EQ(link.substr(link.size() - 3), "@db") << link;
        // Only a URL not met before is queued, which ends the walk even when objects refer to each
        // other in a cycle.
        if (seen.insert(link).second) next.push_back(link);
      }
      // The page as served, before any browser repaired it.
      http_answer raw = http_get(setup->web->port(), level[i].substr(level[i].find("/cgi-bin/")),
                                 setup->web->host());
      EXPECT_EQ(raw.status, 200);
      EXPECT_EQ(tidy_errors(raw.body), "");
    }
    level = next;
  }
  EXPECT_EQ(shown.size(), objects.size()) << "every object of the graph is reached";
}

#ifdef OBJLENS_HAVE_ZLIB
// Width, height and whether the pixels vary, of an 8-bit RGB or RGBA PNG; false otherwise.
bool read_png(const std::string& png, unsigned& width, unsigned& height, bool& varied) {
  static const char signature[] = "\x89PNG\r\n\x1a\n";
  // 33 bytes are the 8-byte signature plus the whole IHDR chunk: length 4, type 4, data 13,
  // checksum 4. The fixed offsets read below all lie within them.
  if (png.size() < 33 || png.compare(0, 8, signature, 8) != 0) return false;
  auto u32 = [&png](std::size_t at) {
    // PNG numbers are big-endian. Going through uint8_t keeps a byte of 0x80 or more from being
    // sign-extended where char is signed.
    return unsigned(std::uint8_t(png[at])) << 24 | unsigned(std::uint8_t(png[at + 1])) << 16 |
           unsigned(std::uint8_t(png[at + 2])) << 8 | unsigned(std::uint8_t(png[at + 3]));
  };
  width = u32(16);
  height = u32(20);
  const int depth = png[24], colour = png[25];
  // Colour type 2 is RGB and 6 is RGBA. Byte 28 is the interlace method; the decoder below handles
  // only rows stored in plain order.
  if (depth != 8 || (colour != 2 && colour != 6) || png[28] != 0) return false;
  const std::size_t bpp = colour == 6 ? 4 : 3, stride = width * bpp;
  std::string idat;
  for (std::size_t at = 8; at + 8 <= png.size();) {
    const unsigned len = u32(at);
    if (png.compare(at + 4, 4, "IDAT") == 0) idat.append(png, at + 8, len);
    // A chunk takes 12 bytes beside its data: length, type and checksum. The IDAT pieces are
    // joined because together they form a single zlib stream.
    at += 12 + std::size_t(len);
  }
  // Each row is preceded by a filter byte: 1000 x 700 in RGBA needs (4000 + 1) * 700 = 2800700
  // bytes. uncompress must deliver exactly that many.
  std::vector<std::uint8_t> raw((stride + 1) * height);
  uLongf raw_len = raw.size();
  if (uncompress(raw.data(), &raw_len, reinterpret_cast<const Bytef*>(idat.data()), idat.size()) != Z_OK ||
      raw_len != raw.size()) {
    return false;
  }
  // The row above the first one counts as zeros, as the PNG filters require.
  std::vector<std::uint8_t> prev(stride, 0), cur(stride);
  std::set<std::uint32_t> colours;
  for (unsigned y = 0; y < height; y++) {
    const std::uint8_t* line = raw.data() + y * (stride + 1);
    for (std::size_t x = 0; x < stride; x++) {
      // Neighbours are already decoded bytes: a is the same channel one pixel to the left, b the
      // byte above, c the one above and to the left. Left of the row's start they are 0.
      const int a = x >= bpp ? cur[x - bpp] : 0, b = prev[x], c = x >= bpp ? prev[x - bpp] : 0;
      int v = line[1 + x];
      switch (line[0]) {
        case 1: v += a; break;
        case 2: v += b; break;
        case 3: v += (a + b) / 2; break;
        case 4: {
          // The Paeth predictor takes the neighbour closest to a + b - c, ties going to a, then b.
          // With a=10, b=20, c=12, p is 18 and the distances are 8, 2 and 6, so b is added.
          const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
          v += pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
          break;
        }
        default: break;
      }
      // Filter sums wrap modulo 256: 200 + 100 is stored as 44.
      cur[x] = std::uint8_t(v);
    }
    // Alpha is left out of the colour. Collecting stops at 16 because the verdict needs only 3,
    // but later rows are still decoded.
    for (std::size_t x = 0; x + 2 < stride && colours.size() < 16; x += bpp) {
      colours.insert(std::uint32_t(cur[x]) << 16 | std::uint32_t(cur[x + 1]) << 8 | cur[x + 2]);
    }
    prev = cur;
  }
  varied = colours.size() >= 3;
  return true;
}

TEST_F(ObjlensWeb, ScreenshotOfTheRootPageIsSavedAndNotBlank) {
  const char* build = std::getenv("TARVO_BUILD_DIR");
  const std::string png = std::string(build != nullptr ? build : ".") + "/objlens_root_page.png";
  // Without this, a picture from an earlier run could satisfy the checks. Removing a file that
  // does not exist is not an error.
  std::filesystem::remove(png);
  ASSERT_TRUE(chromium::screenshot(setup->base() + "?database=db&storage=0", png, 1000, 700));
  unsigned w = 0, h = 0;
  bool varied = false;
  ASSERT_TRUE(read_png(read_file(png), w, h, varied)) << png;
  EXPECT_EQ(w, 1000u);
  EXPECT_EQ(h, 700u);
  EXPECT_TRUE(varied) << "the page shows something: " << png;
}
#endif

TEST_F(ObjlensWeb, HostileRequestsAreEscapedOrRefused) {
  const int port = setup->web->port();
  const std::string host = setup->web->host();
  // A Host header and a database name with markup, quotes and ampersands.
  http_answer a = http_get(port, "/cgi-bin/objlens?database=x\"<script>'&storage=0&<script>",
                           host + "\"><script>alert(1)</script>&amp");
  // Either outcome passes: the header reaches objlens and is escaped, or lighttpd rejects it with
  // 400. The "&amp" sent at its end must return as "&amp;amp", meaning the ampersand was escaped
  // and not taken for an entity.
  if (a.status == 200) {
    EXPECT_EQ(a.body.find("<script"), std::string::npos) << a.body;
    EXPECT_NE(a.body.find("&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;&amp;amp"),
              std::string::npos)
        << a.body;
  } else {
    EXPECT_EQ(a.status, 400) << "the web server refuses the header itself";
  }
  // lighttpd passes the query string's markup percent-encoded; the name is linked as it came.
  a = http_get(port, "/cgi-bin/objlens?0:10000@x\"<script>'", host);
  ASSERT_EQ(a.status, 200) << a.headers;
  EXPECT_EQ(a.body.find("<script"), std::string::npos) << a.body;
  EXPECT_NE(a.body.find("@x%22%3Cscript%3E'\">"), std::string::npos) << a.body;
  // A web server that passes everything as it came.
  program_result raw = run_program(
      {OBJLENS_PATH}, 20000,
      {"GATEWAY_INTERFACE=CGI/1.1", "QUERY_STRING=0:10000@x\"<script>'",
       "HTTP_HOST=h\"><script>&", "SCRIPT_NAME=/o&\"<"},
      setup->www->file("cgi-bin"));
  // run_program replaced the whole environment and started objlens in cgi-bin, where its
  // configuration files are. The search is for lower-case markup, so the page's own upper-case
  // tags cannot match.
  EXPECT_EQ(raw.out.find("<script"), std::string::npos) << raw.out;
  EXPECT_NE(raw.out.find("<A HREF=\"http://h&quot;&gt;&lt;script&gt;&amp;/o&amp;&quot;&lt;?0:"),
            std::string::npos)
      << raw.out;
  // The apostrophe stays as it is; the attribute is delimited by double quotes, so it does not end
  // the value.
  EXPECT_NE(raw.out.find("@x&quot;&lt;script&gt;'\">"), std::string::npos) << raw.out;

  // Each message is matched only as a prefix of the heading, so the variable port in the "down"
  // case can be left off. storage=5 is a number with no matching storage, while storage=x is no
  // number at all, and they get different messages.
  struct {
    const char* query;
    std::string message;
  } cases[] = {
      {"0:10000@../x", "Failed to open database configuration file"},
      {"0:10000@/etc/passwd", "Failed to open database configuration file"},
      {"database=.hidden&storage=0", "Failed to open database configuration file"},
      {"0:10000@nothere", "Failed to open database configuration file"},
      {"0:7fffff@db", "Object is not in the database"},
      {"database=fresh&storage=0", "Abstract root object"},
      {"database=locked&storage=0", "Authorization procedure fails at server"},
      {"database=db&storage=5", "Storage is not in configuration file or not available"},
      {"database=db&storage=x", "Invalid parameters are specified"},
      {"0:10000", "Invalid format of reference"},
      {"0:10000@down", "Failed to connect server '127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    a = http_get(port, std::string("/cgi-bin/objlens?") + c.query, host);
    EXPECT_EQ(a.status, 200);
    const std::string start = "<H1><FONT COLOR=\"#FF0000\">" + c.message;
    EXPECT_NE(a.body.find(start), std::string::npos) << a.body;
    // http_get splits at the first blank line, so a second header block would show up in the body.
    EXPECT_EQ(a.body.find("Content-type"), std::string::npos) << "one header block only";
  }
}

// Uses no fixture, so it runs without lighttpd, Chromium or tidy. The environment lists are never
// empty, since an empty one would let run_program pass on the caller's variables, perhaps
// including GATEWAY_INTERFACE.
TEST(ObjlensProgram, CommandLineAndPlainCgiRuns) {
  program_result r = run_program({OBJLENS_PATH, "--version"}, 10000, {"PATH=/bin"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "objlens 0.1\n");
  r = run_program({OBJLENS_PATH, "--help"}, 10000, {"PATH=/bin"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.rfind("Usage: objlens", 0), 0u) << r.out;
  r = run_program({OBJLENS_PATH, "--bogus"}, 10000, {"PATH=/bin"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("Usage: objlens"), std::string::npos);

  // Under a web server the arguments are not options, and there is always exactly one page.
  r = run_program({OBJLENS_PATH, "--help"}, 10000,
                  {"GATEWAY_INTERFACE=CGI/1.1", "QUERY_STRING=database=db&storage=zz"});
  EXPECT_EQ(r.exit_code, 0);
  // The output is compared whole, so a second page or any stray text before or after it would
  // fail.
  EXPECT_EQ(r.out,
            "Content-type: text/html\n\n<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 3.2//EN\">"
            "<HTML><HEAD><TITLE>Database browser message</TITLE></HEAD><BODY><H1><FONT "
            "COLOR=\"#FF0000\">Invalid parameters are specified</FONT></H1></BODY></HTML>");
  r = run_program({OBJLENS_PATH}, 10000, {"GATEWAY_INTERFACE=CGI/1.1"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "") << "no query string, no answer";

  testutil::temp_dir d("objlens_cfg");
  std::ofstream(d.file("bad.cfg")) << "two\n";
  // GATEWAY_INTERFACE is absent here: QUERY_STRING alone is enough for a page. "bad" is found as
  // bad.cfg because the program starts in that folder.
  r = run_program({OBJLENS_PATH}, 10000, {"QUERY_STRING=0:10000@bad"}, d.path());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find(">Bad format of configuration file<"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tarvo::objlens
