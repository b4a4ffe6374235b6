// objlens requests and page rendering, from descriptors and records built here.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "testutil/class_builder.h"
#include "tools/objlens/browser_request.h"
#include "tools/objlens/object_page.h"

namespace tarvo::objlens {
namespace {

using named_entry = testutil::field_spec;

// A descriptor of class "C" with the given entries (next indices as written).
dbs_class_descriptor make_class(std::vector<named_entry> entries, std::uint32_t fixed_size,
                                std::uint32_t fixed_refs = 0, std::uint32_t varying_size = 0,
                                std::uint32_t varying_refs = 0, const std::string& name = "C") {
  // The argument order changes here: make_class takes both fixed numbers first, while
  // make_descriptor takes both sizes and then both reference counts.
  dbs_class_descriptor d =
      testutil::make_descriptor(name, fixed_size, varying_size, fixed_refs, varying_refs, entries);
  // A descriptor without names is taken as refused by the builder, so a badly built case is
  // reported here and not as a rendering error.
  EXPECT_FALSE(d.names.empty()) << "names refused";
  return d;
}

// Big-endian record bytes.
struct bytes {
  // The bytes are laid down in call order. A record starts with its reference area, so a test has
  // to call ref for every reference before it adds other values.
  std::vector<std::uint8_t> b;
  // Appends the low n bytes of v, highest first: be(0xFFFE, 2) gives FF FE. n must not exceed 8,
  // the width of v.
  bytes& be(std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; i--) b.push_back(std::uint8_t(v >> (8 * i)));
    return *this;
  }
  // Takes 6 bytes, 2 for the storage and 4 for the opid, which is the size the reference fields
  // below declare.
  bytes& ref(std::uint16_t sid, std::uint32_t opid) { return be(sid, 2).be(opid, 4); }
  // The 2-byte length counts UTF-16 units, not bytes. The length 0xFFFF is the null string, which
  // the cases write with be.
  bytes& text(const std::u16string& s) {
    be(s.size(), 2);
    for (char16_t c : s) be(c, 2);
    return *this;
  }
  // The length prefix has 4 bytes here, against 2 for a string.
  bytes& raw(std::vector<std::uint8_t> v) {
    be(v.size(), 4);
    b.insert(b.end(), v.begin(), v.end());
    return *this;
  }
};

const link_base links{"example.org:8080", "/cgi-bin/objlens", "db"};

// Shows the record as object 1:10000, since the opid is printed in hexadecimal.
page_result render(const dbs_class_descriptor& d, const bytes& data) {
  return render_object_page(links, 1, 0x10000, d, data.b.data(), data.b.size());
}

// The rows of a page: what lies between the table's heading row and its end.
std::string rows_of(const page_result& page) {
  const std::string head = "<TH>Value</TH></TR>";
  std::size_t from = page.text.find(head);
  std::size_t to = page.text.rfind("</TABLE>");
  if (!page.ok || from == std::string::npos || to == std::string::npos) return "!" + page.text;
  from += head.size();
  return page.text.substr(from, to - from);
}

// Label and value go in as they are, so the caller writes them already escaped.
std::string row(const std::string& label, const std::string& value) {
  return "<TR><TD>" + label + "</TD><TD>" + value + "</TD></TR>";
}

// Two forms are accepted. The parameter form names a storage and means its root object 0x10000;
// the short form is sid:opid@database with both numbers in hexadecimal, so A:FfFf0000@x is storage
// 10. Among the refused queries, those with an ampersand give msg_invalid_parameters and the
// others msg_invalid_reference. The opid 100000000 is refused because it needs 33 bits.
TEST(ObjlensRequest, QueryStringForms) {
  struct {
    const char* query;
    bool ok;
    std::uint32_t sid, opid;
    const char* database;
    const char* message;
  } cases[] = {
      {"database=db&storage=1", true, 1, 0x10000, "db", nullptr},
      {"1:2f@db.cfg", true, 1, 0x2f, "db.cfg", nullptr},
      {"A:FfFf0000@x", true, 10, 0xffff0000, "x", nullptr},
      {"database=db&store=1", false, 0, 0, "", msg_invalid_parameters},
      {"database=db&storage=", false, 0, 0, "", msg_invalid_parameters},
      {"database=&storage=1", false, 0, 0, "", msg_invalid_parameters},
      {"db&storage=1", false, 0, 0, "", msg_invalid_parameters},
      {"", false, 0, 0, "", msg_invalid_reference},
      {"1:2", false, 0, 0, "", msg_invalid_reference},
      {"1:2@", false, 0, 0, "", msg_invalid_reference},
      {"g:2@db", false, 0, 0, "", msg_invalid_reference},
      {"1:100000000@db", false, 0, 0, "", msg_invalid_reference},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    parse_result r = parse_query_string(c.query);
    ASSERT_EQ(r.ok, c.ok);
    // The numbers and the name are compared for accepted queries, the message for refused ones;
    // the other columns of a case are fillers.
    if (c.ok) {
      EXPECT_EQ(r.request.sid, c.sid);
      EXPECT_EQ(r.request.opid, c.opid);
      EXPECT_EQ(r.request.database, c.database);
    } else {
      EXPECT_STREQ(r.message, c.message);
    }
  }
}

TEST(ObjlensRequest, DatabaseNameStaysInTheWorkingFolder) {
  EXPECT_EQ(configuration_file("db"), "db.cfg");
  EXPECT_EQ(configuration_file("db.cfg"), "db.cfg") << "no second extension";
  EXPECT_EQ(configuration_file("a.b"), "a.b.cfg");
  // A slash, a leading dot or an empty name gives an empty result, which is how the refusal is
  // reported. A dot inside the name, as in a.b above, is accepted.
  for (const char* refused : {"../x", "/etc/passwd", ".hidden", "a/b", "", "x/../../y"}) {
    EXPECT_EQ(configuration_file(refused), "") << refused;
  }
}

TEST(ObjlensPage, WholePageOfASmallObject) {
  dbs_class_descriptor d = make_class({{fld_signed_integer, 2, 1, 0, "n"}}, 2, 0, 0, 0, "a<b>");
  // The two bytes FF FE are read as a signed 16-bit number, hence -2 in the row. The class name is
  // escaped in both the title and the heading.
  page_result p = render(d, bytes().be(0xFFFE, 2));
  ASSERT_TRUE(p.ok) << p.text;
  EXPECT_EQ(p.text,
            "Content-type: text/html\n\n<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 3.2//EN\">"
            "<HTML><HEAD><TITLE>Object \"a&lt;b&gt;\" 1:10000</TITLE></HEAD><BODY>"
            "<H2><P ALIGN=\"CENTER\">a&lt;b&gt; 1:10000</P></H2><P>"
            "<TABLE BORDER ALIGN=\"CENTER\"><TR BGCOLOR=\"#A0A0A0\"><TH>Component</TH>"
            "<TH>Value</TH></TR><TR><TD>n</TD><TD>-2</TD></TR></TABLE></BODY></HTML>");
}

// message_page escapes its argument itself, so callers pass plain text; escaping beforehand would
// show the entities to the reader.
TEST(ObjlensPage, MessagePageIsEscaped) {
  EXPECT_EQ(message_page("a<\"&>"),
            "Content-type: text/html\n\n<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 3.2//EN\">"
            "<HTML><HEAD><TITLE>Database browser message</TITLE></HEAD><BODY><H1><FONT "
            "COLOR=\"#FF0000\">a&lt;&quot;&amp;&gt;</FONT></H1></BODY></HTML>");
}

// One field per case: its rows for the bytes given.
TEST(ObjlensPage, RowsOfOneField) {
  // Equal items are folded: 5, 5, 5, 7 shows item 0, a row of dots and item 3, while a run that
  // reaches the end shows its last index with dots. Two equal items are both written out. An array
  // of 1-byte items becomes one quoted text up to its first zero if it is printable, otherwise a
  // row for each item, as with 0x41 and 200.
  struct {
    const char* what;
    named_entry entry;
    // Both numbers cover the whole array and the size includes the references: two references make
    // 12 bytes and a count of 2.
    std::uint32_t fixed_size, fixed_refs;
    bytes data;
    // The expected text is already escaped. A single printable byte also shows its code, so the
    // ampersand is followed by 26, its hexadecimal value.
    std::string rows;
  } cases[] = {
      {"run closed by a differing item", {fld_signed_integer, 4, 4, 0, "a"}, 16, 0,
       bytes().be(5, 4).be(5, 4).be(5, 4).be(7, 4),
       row("a[0]", "5") + row("...", "...") + row("a[3]", "7")},
      {"run to the end", {fld_signed_integer, 4, 3, 0, "a"}, 12, 0,
       bytes().be(5, 4).be(5, 4).be(5, 4), row("a[0]", "5") + row("a[2]", "...")},
      {"char array", {fld_signed_integer, 1, 3, 0, "s"}, 3, 0, bytes().be('a', 1).be('b', 1).be('c', 1),
       row("s", "\"abc\"")},
      {"char array up to its first zero", {fld_unsigned_integer, 1, 4, 0, "s"}, 4, 0,
       bytes().be('<', 1).be(0, 1).be('x', 1).be(0, 1), row("s", "\"&lt;\"")},
      {"1-byte array with 200", {fld_unsigned_integer, 1, 2, 0, "u"}, 2, 0,
       bytes().be(0x41, 1).be(200, 1), row("u[0]", "0x41") + row("u[1]", "0xc8")},
      {"one character", {fld_signed_integer, 1, 1, 0, "c"}, 1, 0, bytes().be('&', 1),
       row("c", "'&amp;'(26)")},
      {"one zero byte", {fld_signed_integer, 1, 1, 0, "c"}, 1, 0, bytes().be(0, 1), row("c", "0")},
      {"signed 1-byte, not printable", {fld_signed_integer, 1, 1, 0, "c"}, 1, 0, bytes().be(0xFF, 1),
       row("c", "-1")},
      {"signed 8 bytes", {fld_signed_integer, 8, 2, 0, "l"}, 16, 0,
       bytes().be(0x8000000000000000ull, 8).be(0x8000000000000000ull, 8),
       row("l[0]", "-9223372036854775808") + row("l[1]", "-9223372036854775808")},
      {"unsigned sizes", {fld_unsigned_integer, 2, 1, 0, "u"}, 2, 0, bytes().be(0xBEEF, 2),
       row("u", "0xbeef")},
      {"unsigned 8 bytes", {fld_unsigned_integer, 8, 1, 0, "u"}, 8, 0,
       bytes().be(0xFFFFFFFFFFFFFFFEull, 8), row("u", "fffffffffffffffe")},
      {"float", {fld_real, 4, 1, 0, "f"}, 4, 0, bytes().be(0xBFC00000, 4), row("f", "-1.500000")},
      {"double", {fld_real, 8, 1, 0, "d"}, 8, 0, bytes().be(0x400921FB54442D18ull, 8),
       row("d", "3.141593")},
      {"null string", {fld_string, 2, 1, 0, "t"}, 2, 0, bytes().be(0xFFFF, 2), row("t", "null")},
      {"string with markup", {fld_string, 2, 1, 0, "t"}, 2, 0, bytes().text(u"<b>\"&\u00fc\n"),
       row("t", "\"&lt;b&gt;&quot;&amp;\\u00FC\\u000A\"")},
      {"empty string", {fld_string, 2, 1, 0, "t"}, 2, 0, bytes().text(u""), row("t", "\"\"")},
      {"raw 0x00 0x01", {fld_raw_binary, 4, 1, 0, "r"}, 4, 0, bytes().raw({0, 1}),
       row("r", "{0x00,0x01}")},
      {"raw empty", {fld_raw_binary, 4, 1, 0, "r"}, 4, 0, bytes().raw({}), row("r", "{}")},
      {"raw text with final zero", {fld_raw_binary, 4, 1, 0, "r"}, 4, 0, bytes().raw({'h', '>', 0}),
       row("r", "\"h&gt;\"")},
      {"reference and NIL", {fld_reference, 6, 2, 0, "p"}, 12, 2, bytes().ref(2, 0x1a).ref(0, 0),
       row("p[0]",
           "<A HREF=\"http://example.org:8080/cgi-bin/objlens?2:1a@db\">2:1a</A>") +
           row("p[1]", "NIL")},
      {"equal references run", {fld_reference, 6, 3, 0, "p"}, 18, 3,
       bytes().ref(0, 0).ref(0, 0).ref(0, 0), row("p[0]", "NIL") + row("p[2]", "...")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The case's entry is the whole class, so its next index is 0 and the record holds nothing
    // else.
    dbs_class_descriptor d = make_class({c.entry}, c.fixed_size, c.fixed_refs);
    EXPECT_EQ(rows_of(render(d, c.data)), c.rows);
  }
}

TEST(ObjlensPage, NestedStructuresAndVaryingPart) {
  // struct s[2] { int16 x; ref r; } then a varying array of 1-byte unsigned.
  dbs_class_descriptor d = make_class({{fld_structure, 8, 2, 3, "s"},
                                       {fld_signed_integer, 2, 1, 2, "x"},
                                       {fld_reference, 6, 1, 0, "r"},
                                       {fld_unsigned_integer, 1, 0, 0, "v"}},
                                      16, 2, 1, 0);
  bytes data;
  // Both references come first although r follows x in the structure. References and x values take
  // 12 + 4 = 16 bytes, the fixed size; the 2 bytes left over, at a varying size of 1, make two
  // elements of v.
  data.ref(0, 0x10001).ref(1, 0x10000).be(3, 2).be(4, 2).be(0x90, 1).be(0x91, 1);
  EXPECT_EQ(rows_of(render(d, data)),
            row("s[0].x", "3") +
                row("s[0].r", "<A HREF=\"http://example.org:8080/cgi-bin/objlens?0:10001@db\">"
                              "0:10001</A>") +
                row("s[1].x", "4") +
                row("s[1].r", "<A HREF=\"http://example.org:8080/cgi-bin/objlens?1:10000@db\">"
                              "1:10000</A>") +
                row("v[0]", "0x90") + row("v[1]", "0x91"));
}

TEST(ObjlensPage, LinksAndLabelsAreEscapedAndBounded) {
  // Markup in the host, the script path and the database name, all of which end up inside the HREF
  // attribute, where an unescaped quote would close it.
  link_base hostile{"h\"><script>x</script>", "/s&t", "d\"b"};
  dbs_class_descriptor d =
      make_class({{fld_reference, 6, 1, 1, "<i>"}, {fld_signed_integer, 1, 1, 0, std::string(2000, 'n')}},
                 7, 1);
  bytes data;
  data.ref(0, 5).be(0xFF, 1);
  // Called directly because render() would use the ordinary links.
  page_result p = render_object_page(hostile, 0, 5, d, data.b.data(), data.b.size());
  ASSERT_TRUE(p.ok) << p.text;
  EXPECT_NE(p.text.find("<TR><TD>&lt;i&gt;</TD><TD><A HREF=\"http://h&quot;&gt;&lt;script&gt;x"
                        "&lt;/script&gt;/s&amp;t?0:5@d&quot;b\">0:5</A></TD></TR>"),
            std::string::npos)
      << p.text;
  EXPECT_EQ(p.text.find("<script"), std::string::npos);
  // The closing tag right after label_limit letters shows that the 2000-letter name was cut
  // exactly there, and the value still follows.
  EXPECT_NE(p.text.find("<TR><TD>" + std::string(label_limit, 'n') + "</TD><TD>-1</TD>"),
            std::string::npos)
      << "the label is cut at its limit";
}

TEST(ObjlensPage, MalformedObjectsGiveMessages) {
  // msg_bad_descriptor is expected where the class contradicts itself, as with two references (12
  // bytes) in a fixed size of 6. msg_bad_object is expected where the record does not fit the
  // class, as with a string of length 5 followed by one character. A varying element of size 0
  // belongs to the first kind, because the number of elements cannot be had by dividing by it.
  struct {
    const char* what;
    // In the structure case, entry 0 ends where entry 2 begins, yet its part at entry 1 names 3 as
    // next, which lies outside the structure.
    dbs_class_descriptor d;
    // The last case needs no bytes at all: 0xFFFFFFFF items of an empty structure never run out of
    // data, so a limit on the items has to stop the rendering.
    bytes data;
    const char* message;
  } cases[] = {
      {"data below the fixed size", make_class({{fld_signed_integer, 4, 1, 0, "i"}}, 4), bytes().be(1, 2),
       msg_bad_object},
      {"varying element of size 0", make_class({{fld_signed_integer, 4, 0, 0, "v"}}, 0), bytes().be(1, 4),
       msg_bad_descriptor},
      {"more references than bytes", make_class({{fld_reference, 6, 1, 0, "r"}}, 6, 2),
       bytes().ref(0, 1), msg_bad_descriptor},
      {"reference beyond the reference area", make_class({{fld_reference, 6, 2, 0, "r"}}, 6, 1),
       bytes().ref(0, 1).ref(0, 2), msg_bad_object},
      {"string beyond the record", make_class({{fld_string, 2, 1, 0, "t"}}, 2), bytes().be(5, 2).be('a', 2),
       msg_bad_object},
      {"raw beyond the record", make_class({{fld_raw_binary, 4, 1, 0, "r"}}, 4),
       bytes().be(0xFFFFFFFF, 4), msg_bad_object},
      {"integer of size 3", make_class({{fld_signed_integer, 3, 1, 0, "i"}}, 3), bytes().be(1, 3),
       msg_bad_descriptor},
      {"next index leaving the structure",
       make_class({{fld_structure, 2, 1, 2, "s"}, {fld_signed_integer, 1, 1, 3, "a"},
                   {fld_signed_integer, 1, 1, 0, "b"}, {fld_signed_integer, 1, 1, 0, "c"}},
                  3),
       bytes().be(0x414243, 3), msg_bad_descriptor},
      {"too many items", make_class({{fld_structure, 0, 0xFFFFFFFF, 0, "s"}}, 0), bytes(),
       msg_too_large},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    page_result p = render(c.d, c.data);
    EXPECT_FALSE(p.ok);
    // The text of a failed result is the bare message; wrapping it with message_page is left to
    // the caller.
    EXPECT_EQ(p.text, c.message);
  }
}

}  // namespace
}  // namespace tarvo::objlens
