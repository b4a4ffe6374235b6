// Set queries against a real tarvod through the client library: a set of 10,000 members
// with integer, real, string and reference fields is walked on the server for many
// conditions, with every flag and across continuations, and the members returned are
// compared with a filter the test computes over the same values. Hostile queries are
// refused or simply match nothing, and the session stays usable.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "protocol/object_record.h"
#include "query_sets.h"
#include "tarvod_fixture.h"

namespace tarvo::testing {
namespace {

using namespace tarvo::query_sets;

// Sized so that a walk limited to 700 members per reply needs many continuations. The make_rows
// formulas, the opids_ order and the expected request counts all derive from it.
constexpr int n_members = 10000;

// What the test stored for member i.
struct row {
  // Runs from -40 to 56, so tests can use values such as 1000 or -1000 as ones that no stored
  // member has.
  std::int32_t qty;
  double price;
  std::string name;
  int peer;                // index, -1 for a null reference
  std::vector<int> items;  // members of its nested set, empty when it has none
};

// Builds the rows from the index alone, so the contents are the same on every run. Row 1, for
// example, has qty 1 - 40 = -39, price 0.25, name "item1", peer 1 * 7 + 1 = 8 and no items.
std::vector<row> make_rows() {
  std::vector<row> rows(n_members);
  for (int i = 0; i < n_members; i++) {
    row& r = rows[size_t(i)];
    r.qty = i % 97 - 40;
    // Multiples of a quarter are exact in a double, so equality conditions such as price * 4 = 37
    // (price 9.25) need no tolerance.
    r.price = (i % 1000) * 0.25;
    r.name = (i % 3 == 0 ? "Item" : "item") + std::to_string(i);
    r.peer = i % 10 == 0 ? -1 : (i * 7 + 1) % n_members;
    if (i % 100 == 0) r.items = {(i + 1) % n_members, (i + 13) % n_members, (i + 50) % n_members};
    // The last member's nested set is a chain that comes back to its first element.
    if (i == n_members - 1) r.items = {0, 1};
  }
  return rows;
}

// A database whose storages note every invalidation signal the server sends.
class counting_storage : public obj_storage {
 public:
  using obj_storage::obj_storage;
  // Records the opid, then passes the signal on so that the client library still handles it. The
  // inner block releases the mutex before the base call, so the base class never runs with it
  // held.
  void invalidate(sid_t sid, opid_t opid) override {
    {
      std::lock_guard<std::mutex> g(m);
      seen.insert(opid);
    }
    obj_storage::invalidate(sid, opid);
  }
  bool saw(opid_t opid) {
    std::lock_guard<std::mutex> g(m);
    return seen.count(opid) != 0;
  }
  std::mutex m;
  std::set<opid_t> seen;
};

// Creates a counting_storage for every storage, which is what makes the downcast in storage0
// valid, and counts lost connections in a total that is never reset.
class counting_database : public database {
 public:
  obj_storage* create_obj_storage(sid_t sid) override { return new counting_storage(this, sid); }
  void disconnected(sid_t) override { lost++; }
  counting_storage* storage0() { return static_cast<counting_storage*>(get_storage(0)); }
  int lost = 0;
};

// The result of one query gathered over all its replies. The elements list is filled only when
// send-members was asked for, and the key 0 in loaded would mean an object that arrived before any
// member.
struct answer {
  std::vector<opid_t> members;
  std::vector<opid_t> elements;
  std::map<opid_t, std::vector<opid_t>> loaded;  // by the member they came with
  int requests = 0;
};

// One server, one client database and one stored set are shared by all tests of the suite through
// static members, so a change that one test commits is seen by the tests after it.
class QueryAgainstTarvod : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The whole set stays in the page pool.
    server_ = new running_server("poolmgr.page_pool_size = 16384\n");
    // A failed assertion only leaves this function, with db_ still null here. The teardown
    // therefore checks both pointers before it uses them.
    ASSERT_TRUE(server_->up()) << server_->output();
    db_ = new counting_database();
    ASSERT_TRUE(db_->open(server_->config_file().c_str()));
    rows_ = make_rows();
    auto root = typed::root<catalogue>(*db_);
    typed::transaction t;
    std::vector<typed::ref<member>> members(n_members);
    // All members are created before any is filled in, because a peer or nested item may have a
    // higher index: member 1 refers to member 8.
    for (auto& m : members) m = typed::make<member>();
    auto all = typed::make<set_owner>();
    for (int i = 0; i < n_members; i++) {
      const row& r = rows_[size_t(i)];
      auto w = members[size_t(i)].write();
      w->qty = r.qty;
      w->price = r.price;
      // Widens each char to one UTF-16 unit, which is right only because the generated names are
      // plain ASCII.
      set_string(w->name, std::u16string(r.name.begin(), r.name.end()));
      if (r.peer >= 0) w->peer = members[size_t(r.peer)];
      if (!r.items.empty()) {
        auto nested = typed::make<set_owner>();
        for (int k : r.items) nested.write()->add(members[size_t(k)]);
        w->items = nested;
        if (i == n_members - 1) {
          // Links the last element back to the first, so this chain has no end. The root keeps the
          // nested set as loop, which lets the opid be read back after the commit and lets a test
          // query this set directly.
          nested->last.write()->next = nested->first;
          root.write()->loop = nested;
        }
      }
      all.write()->add(members[size_t(i)]);
    }
    root.write()->all = all;
    ASSERT_TRUE(t.commit()) << server_->output();
    for (int i = 0; i < n_members; i++) {
      // Opids are collected after the commit and in insertion order, so opids_[i] belongs to
      // rows_[i]. The map index_ goes the other way, from an opid in a reply to its row.
      opids_.push_back(members[size_t(i)].opid());
      index_[members[size_t(i)].opid()] = i;
    }
    owner_ = all.opid();
    loop_ = root->loop.opid();
  }
  static void TearDownTestSuite() {
    // The client closes its connection before the server is told to shut down. A server that is no
    // longer running is only deleted.
    if (db_ != nullptr) db_->close();
    delete db_;
    db_ = nullptr;
    if (server_ != nullptr && server_->process().running()) {
      EXPECT_TRUE(server_->shut_down()) << server_->output();
    }
    delete server_;
    server_ = nullptr;
  }

  static dbs_storage* storage() { return db_->get_storage(0)->storage.get(); }

  // Runs the query to the end of the set, continuing where each reply stops.
  static answer run(opid_t owner, const std::string& condition, std::uint8_t flags,
                    std::uint32_t size_limit, std::uint32_t count_limit,
                    dbs_storage* through = nullptr) {
    answer a;
    // Passed to query as both input and output: it starts as the set owner, then holds the place
    // to continue from, and 0 means the end of the set was reached.
    opid_t at = owner;
    // Both opids live outside the loop, so an element at the end of one reply is still matched
    // with its member at the start of the next.
    opid_t pending_member = 0;  // with send-members: the object the last element names
    opid_t last_member = 0;
    do {
      std::vector<std::uint8_t> buf;
      EXPECT_TRUE((through != nullptr ? through : storage())
                      ->query(at, condition.c_str(), size_limit, flags, count_limit, buf));
      a.requests++;
      std::vector<object_record_view> records;
      EXPECT_EQ(decode_object_records(buf.data(), buf.size(), records), ps_ok);
      for (const object_record_view& r : records) {
        // The extra flag has two readings. Without send-members, a plain record is a matching
        // member and an extra one was loaded for evaluation. With send-members, plain records are
        // set elements, and an extra record is a member or a loaded object, told apart by
        // pending_member.
        const bool extra = (r.header.flags & record_flag_extra) != 0;
        if ((flags & query_flag_send_members) != 0 && !extra) {
          a.elements.push_back(r.header.opid);
          // The fourth reference in the element's data names its member. An element whose member
          // does not match is followed by no such record, and the next element simply overwrites
          // this value.
          pending_member = object_reference::unpack(r.data + 3 * object_reference::wire_size).opid;
        } else if (extra == ((flags & query_flag_send_members) != 0) &&
                   (!extra || r.header.opid == pending_member)) {
          a.members.push_back(r.header.opid);
          last_member = r.header.opid;
          // Cleared once the member has been seen, so later extra records go to loaded under
          // last_member, even one with the same opid.
          pending_member = 0;
        } else {
          a.loaded[last_member].push_back(r.header.opid);
        }
      }
    } while (at != 0 && a.requests < 100000);
    return a;
  }

  static running_server* server_;
  static counting_database* db_;
  static std::vector<row> rows_;
  static std::vector<opid_t> opids_;
  static std::map<opid_t, int> index_;
  static opid_t owner_;
  static opid_t loop_;
};

running_server* QueryAgainstTarvod::server_ = nullptr;
counting_database* QueryAgainstTarvod::db_ = nullptr;
std::vector<row> QueryAgainstTarvod::rows_;
std::vector<opid_t> QueryAgainstTarvod::opids_;
std::map<opid_t, int> QueryAgainstTarvod::index_;
opid_t QueryAgainstTarvod::owner_ = 0;
opid_t QueryAgainstTarvod::loop_ = 0;

bool starts(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }
bool ends(const std::string& s, const std::string& p) {
  // The size test must come first: with a shorter s the unsigned subtraction would wrap and
  // compare would throw.
  return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}
std::string lower(std::string s) {
  // The cast keeps the argument in the range tolower accepts where char is signed.
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST_F(QueryAgainstTarvod, MembersEqualTheClientsFilterForEveryFlag) {
  const std::vector<row>& rs = rows_;
  auto peer = [&](const row& r) -> const row* { return r.peer < 0 ? nullptr : &rs[size_t(r.peer)]; };
  // Looks at the item indexes, not at the stored chain, so the looping set of the last member
  // counts simply as members 0 and 1.
  auto any_item = [&](const row& r, const std::function<bool(const row&)>& f) {
    return std::any_of(r.items.begin(), r.items.end(), [&](int k) { return f(rs[size_t(k)]); });
  };
  // Each predicate restates its condition in C++ and so fixes the language's rules. The left
  // operand sets the type of a comparison: qty 2 and price 2.75 match "qty = price", which
  // truncates, but not "price = qty". A null peer makes a comparison false, so "not" turns it into
  // a match, while a division by zero rejects the member even under "not".
  const struct {
    std::string text;
    std::function<bool(const row&)> expected;
    std::uint8_t flags = 0;
    // Set for conditions that go through the member's own peer. The contains conditions leave it
    // false, even the one that reads peer.qty of nested members, and no loaded objects are
    // expected for them.
    bool path = false;  // objects are loaded to evaluate it
  } cases[] = {
      {"", [](const row&) { return true; }},
      {"qty = 5", [](const row& r) { return r.qty == 5; }},
      {"qty != 5", [](const row& r) { return r.qty != 5; }},
      {"qty > 30", [](const row& r) { return r.qty > 30; }},
      {"qty >= 30 and qty <= 40", [](const row& r) { return r.qty >= 30 && r.qty <= 40; }},
      {"qty < -35 || qty > 55", [](const row& r) { return r.qty < -35 || r.qty > 55; }},
      {"price > 100.5", [](const row& r) { return r.price > 100.5; }},
      {"price * 4 = 37", [](const row& r) { return r.price * 4 == 37; }},
      {"qty + 10 = 13", [](const row& r) { return r.qty + 10 == 13; }},
      {"qty - 1 - 1 = 0", [](const row& r) { return r.qty == 2; }},
      {"qty / 2 = 3", [](const row& r) { return r.qty / 2 == 3; }},
      {"qty & 3 = 1 and qty | 1 = 7", [](const row& r) { return (r.qty & 3) == 1 && (r.qty | 1) == 7; }},
      {"qty ^ 5 = 0 or ~qty = 4 or -qty = 12", [](const row& r) { return r.qty == 5 || r.qty == -5 || r.qty == -12; }},
      {"price = qty", [](const row& r) { return r.price == double(r.qty); }},
      {"qty = price", [](const row& r) { return r.qty == std::int64_t(r.price); }},
      {"name = 'item42' or name = 'Item42'", [](const row& r) { return r.name == "Item42"; }},
      {"name like 'item1%5'", [](const row& r) { return starts(r.name, "item1") && ends(r.name, "5") && r.name.size() >= 6; }},
      {"name like 'Item_'", [](const row& r) { return starts(r.name, "Item") && r.name.size() == 5; }},
      {"name = 'ITEM42'", [](const row& r) { return lower(r.name) == "item42"; }, query_flag_ignore_case},
      {"name like 'ITEM%99'", [](const row& r) { return ends(r.name, "99"); }, query_flag_ignore_case},
      {"name > 'item9' and not (name like '%1%')", [](const row& r) { return r.name > "item9" && r.name.find('1') == std::string::npos; }},
      {"peer.qty = 3", [&](const row& r) { return peer(r) && peer(r)->qty == 3; }, 0, true},
      {"peer.name like '%99' and peer.price < 50", [&](const row& r) { return peer(r) && ends(peer(r)->name, "99") && peer(r)->price < 50; }, 0, true},
      {"not (peer.qty = 3)", [&](const row& r) { return !(peer(r) && peer(r)->qty == 3); }, 0, true},
      {"items contains (qty > 50)", [&](const row& r) { return any_item(r, [](const row& m) { return m.qty > 50; }); }},
      {"items contains (name like '%0' or peer.qty < -30) and qty < 0", [&](const row& r) {
         return r.qty < 0 && any_item(r, [&](const row& m) { return ends(m.name, "0") || (peer(m) && peer(m)->qty < -30); });
       }},
      {"qty / 0 = 1 or not (qty / (qty - qty) = 1)", [](const row&) { return false; }},
      {"name - 1 = 1 or 1 = name", [](const row&) { return false; }},
  };
  const std::uint8_t flag_sets[] = {0, query_flag_backward, query_flag_send_loaded, query_flag_send_members,
                                    query_flag_backward | query_flag_send_loaded | query_flag_send_members};
  for (const auto& c : cases) {
    // The expected answer in insertion order, which is the order of a forward walk. Backward
    // queries are compared with its reverse, so order is checked as well as content.
    std::vector<opid_t> forward;
    for (int i = 0; i < n_members; i++) {
      if (c.expected(rs[size_t(i)])) forward.push_back(opids_[size_t(i)]);
    }
    for (std::uint8_t base : flag_sets) {
      const std::uint8_t flags = std::uint8_t(base | c.flags);
      SCOPED_TRACE("\"" + c.text + "\" flags " + std::to_string(flags));
      // Continued every 700 members or 16 KiB of records.
      const answer a = run(owner_, c.text, flags, 16384, 700);
      std::vector<opid_t> expected = forward;
      if ((flags & query_flag_backward) != 0) std::reverse(expected.begin(), expected.end());
      EXPECT_EQ(a.members, expected);
      // 10000 / 700 rounds down to 14. This holds even for conditions that match nothing, so the
      // count limit has to apply to members walked, not to members returned.
      EXPECT_GE(a.requests, n_members / 700);
      if ((flags & query_flag_send_members) != 0) {
        // Elements are sent for every member walked, whether it matches or not.
        EXPECT_EQ(a.elements.size(), size_t(n_members));
      }
      if ((flags & query_flag_send_loaded) != 0 && c.path) {
        // Each match comes with the peer its path went through.
        for (opid_t m : a.members) {
          const row& r = rs[size_t(index_.at(m))];
          const std::vector<opid_t> peers =
              r.peer < 0 ? std::vector<opid_t>{} : std::vector<opid_t>{opids_[size_t(r.peer)]};
          auto it = a.loaded.find(m);
          EXPECT_EQ(it == a.loaded.end() ? std::vector<opid_t>{} : it->second, peers);
        }
      } else {
        EXPECT_TRUE(a.loaded.empty());
      }
    }
    // In one reply when the limits allow it.
    const answer whole = run(owner_, c.text, c.flags, 0xFFFFFFFFu, 0xFFFFFFFFu);
    // With both limits at their 32-bit maximum nothing may split the reply, and the result must
    // equal the one pieced together from continuations.
    EXPECT_EQ(whole.requests, 1);
    EXPECT_EQ(whole.members, forward) << c.text;
  }
}

TEST_F(QueryAgainstTarvod, HostileQueriesKeepTheSessionUsable) {
  // About 32,000 bytes, well under the 65535-byte limit on query text, so the refusal has to come
  // from compiling the expression and not from its length.
  std::string long_chain = "qty";
  for (int i = 0; i < 16000; i++) long_chain += "+1";
  // No stored qty is -1000 or lies in 1000 to 3999, so every alternative is evaluated for every
  // member and none matches. At about 42,000 bytes the text is also within the length limit.
  std::string long_or = "qty = -1000";
  for (int i = 0; i < 3000; i++) long_or += " or qty = " + std::to_string(1000 + i);
  const struct {
    std::string text;
    const char* error;  // null: compiles and matches nothing
  } cases[] = {
      {std::string(65535, '('), "Compile error at position 128"},
      {long_chain + " = 0", "Compile error at position"},
      {std::string(30000, '-') + "qty = 1", "Compile error at position 128"},
      {"name = 'caf\xC3(' ", "Compile error at position 11"},
      {"name like 'item1\\", "Compile error at position 17"},
      {"name = '\xFF\xFE'", "Compile error at position 8"},
      {std::string(70000, ' ') + "qty = 1", "Query text longer than 65535 bytes"},
      {"qty = 1\n)", "Compile error at position 9"},
      {long_or, nullptr},
      {"qty / 0 = 0", nullptr},
      {"peer.peer.peer.peer.peer.peer.peer.peer.peer.peer.peer.peer.peer.peer.peer.peer.peer.peer.qty = 3", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    // A fresh copy for each query, since the call may change it and owner_ is shared by the suite.
    opid_t at = owner_;
    std::vector<std::uint8_t> buf;
    if (c.error != nullptr) {
      try {
        (void)storage()->query(at, std::string(c.text).c_str(), 1 << 20, 0, n_members, buf);
        ADD_FAILURE() << "no error";
      } catch (const QueryException& e) {
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      }
    } else {
      const answer a = run(owner_, c.text, 0, 1 << 20, n_members);
      EXPECT_TRUE(a.members.empty());
    }
  }
  // A chain that loops, and owners and elements that are no set parts, are refused.
  auto refused = [&](opid_t owner, const char* text) {
    // Returns true only if the query throws a QueryException whose message contains the text. A
    // query that succeeds, or one refused for another reason, gives false.
    opid_t at = owner;
    std::vector<std::uint8_t> buf;
    try {
      (void)storage()->query(at, "", 1 << 20, 0, n_members, buf);
    } catch (const QueryException& e) {
      return std::string(e.what()).find(text) != std::string::npos;
    }
    return false;
  };
  // The console shows a refused text on one line.
  EXPECT_TRUE(server_->saw("Bad query \"qty = 1\\x0A)\": Compile error at position 9\n"));
  EXPECT_TRUE(refused(loop_, "the chain loops"));
  // This opid exists but belongs to a member, which tells a wrong kind of object apart from a
  // missing one, tried next.
  EXPECT_TRUE(refused(opids_[0], "is not a set owner"));
  EXPECT_TRUE(refused(0x7FFFFFF0, "does not exist"));
  // contains over the looping chain goes round once and ends.
  EXPECT_TRUE(run(owner_, "items contains (qty = 1000)", 0, 1 << 20, n_members).members.empty());
  // By the make_rows formulas these are member 0, with items 1, 13 and 50, and member 9999, with
  // items 0 and 1.
  std::vector<opid_t> holding_member1;
  for (int i = 0; i < n_members; i++) {
    const std::vector<int>& items = rows_[size_t(i)].items;
    if (std::find(items.begin(), items.end(), 1) != items.end()) holding_member1.push_back(opids_[size_t(i)]);
  }
  // Makes sure the owner of the looping chain is among the expected matches, so the query below
  // has to find a member inside a loop, not just get out of one.
  ASSERT_EQ(holding_member1.back(), opids_[n_members - 1]);
  EXPECT_EQ(run(owner_, "items contains (name = 'item1')", 0, 1 << 20, n_members).members,
            holding_member1);

  EXPECT_TRUE(server_->process().running());
  // Counts the rows with i % 97 = 45, which are 103 of the 10000. A full correct answer here shows
  // that the refusals left the session working.
  EXPECT_EQ(run(owner_, "qty = 5", 0, 1 << 20, n_members).members.size(),
            size_t(std::count_if(rows_.begin(), rows_.end(), [](const row& r) { return r.qty == 5; })));
  // The earlier queries went through this same connection, so a count of 0 means that no refusal
  // was answered by dropping the client.
  EXPECT_EQ(db_->lost, 0);
}

TEST_F(QueryAgainstTarvod, ObjectsReadOnlyToEvaluateAreNotTheClientsCopies) {
  // A client that holds no copies yet queries: member 1 is sent, the peer its path reads is
  // not.
  const row& r1 = rows_[1];
  // Member 1 must have a peer, or the condition would read no second object. Its peer is member 8
  // with qty -32, so the condition becomes "peer.qty = -32 and name = 'item1'", and the name
  // leaves exactly one match.
  ASSERT_GE(r1.peer, 0);
  const opid_t sent = opids_[1];
  const opid_t evaluated = opids_[size_t(r1.peer)];
  const std::string condition = "peer.qty = " + std::to_string(rows_[size_t(r1.peer)].qty) +
                                " and name = '" + r1.name + "'";
  // A separate client, because db_ created the members itself and could not show which copies come
  // from the query alone.
  counting_database reader;
  ASSERT_TRUE(reader.open(server_->config_file().c_str()));
  ASSERT_EQ(run(owner_, condition, 0, 1 << 20, n_members, reader.get_storage(0)->storage.get()).members,
            std::vector<opid_t>{sent});

  // Another client changes both objects.
  {
    ref ra, rb;
    db_->get_object(0, sent, ra);
    db_->get_object(0, evaluated, rb);
    auto a = typed::ref<member>::from_handle(ra.handle());
    auto b = typed::ref<member>::from_handle(rb.handle());
    typed::transaction t;
    // The new values are committed to the shared set but not to rows_, so tests that compare with
    // rows_ must run before this one.
    a.write()->qty = 1000;
    b.write()->qty = 1001;
    ASSERT_TRUE(t.commit());
  }
  // Invalidations come before the reply to the next request.
  (void)reader.get_used_size(0);
  EXPECT_TRUE(reader.storage0()->saw(sent));
  EXPECT_FALSE(reader.storage0()->saw(evaluated));
  reader.close();
}

#ifdef CATALOGUE_PATH
// The catalogue example: the server's answers equal the example's own filter.
TEST(QueryExample, CatalogueServerAndClientAgree) {
  running_server server;
  ASSERT_TRUE(server.up()) << server.output();
  // Appends to out without clearing it, standard error included, so later searches see the output
  // of all runs so far. The result is the status from pclose, where 0 means a normal exit with
  // code 0.
  auto run_example = [&](const std::string& args, std::string* out) {
    const std::string command = std::string(CATALOGUE_PATH) + " " + args + " 2>&1";
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return -1;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
    return pclose(p);
  };
  std::string out;
  ASSERT_EQ(run_example("build " + server.config_file() + " 300", &out), 0) << out;
  EXPECT_EQ(run_example("check " + server.config_file(), &out), 0) << out;
  EXPECT_EQ(out.find("DIFFERENT"), std::string::npos) << out;
  // The inner quotes keep the shell from taking < as a redirection. The condition lacks its right
  // operand, and the reported position 7 equals the length of the text.
  EXPECT_NE(run_example("query " + server.config_file() + " 'price <'", &out), 0) << out;
  EXPECT_NE(out.find("Compile error at position 7"), std::string::npos) << out;
  EXPECT_TRUE(server.shut_down()) << server.output();
}
#endif

}  // namespace
}  // namespace tarvo::testing
