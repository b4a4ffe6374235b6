// The collector on a real storage: what one server's collection keeps and frees, the
// objects it must keep though nothing stored reaches them, class removal, the grey set's
// order, and the collection messages of a participant and of the coordinator (the test
// plays the other servers).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "descriptor_builder.h"
#include "storage/gc_grey_set.h"
#include "test_storage.h"

namespace tarvo::memmgr_test {
namespace {

void put_ref(uint8_t* p, uint16_t sid, opid_t opid) {
  p[0] = uint8_t(sid >> 8);
  p[1] = uint8_t(sid);
  for (int i = 0; i < 4; i++) p[2 + i] = uint8_t(opid >> (24 - 8 * i));
}

std::vector<uint8_t> be32(std::initializer_list<uint32_t> values) {
  std::vector<uint8_t> out;
  for (uint32_t v : values) {
    for (int i = 0; i < 4; i++) out.push_back(uint8_t(v >> (24 - 8 * i)));
  }
  return out;
}

class Collector : public ::testing::Test {
 protected:
  void open(uint16_t id = 0, int n = 1) {
    s.storage_id = id;
    s.n_servers = n;
    s.open_or_throw();
    holder = s.classes->put_class(make_descriptor("Holder", 18, 0, 3, 0), &c);
    ASSERT_NE(holder, 0);
  }
  // A Holder with up to three references (sid, opid); opid 0 makes a fresh one.
  opid_t make(std::vector<std::pair<uint16_t, opid_t>> refs, opid_t opid = 0) {
    if (opid == 0) opid = s.mm->alloc(holder, 18, 0, 0, &c);
    uint64_t pos = 0;
    index_entry e;
    s.mm->get_entry(opid, e);
    if (e.get_cpid() == holder) {
      pos = e.get_pos();
    } else {
      EXPECT_TRUE(s.mm->realloc(pos, 0, 18, &c));
    }
    uint8_t body[18] = {};
    for (size_t i = 0; i < refs.size(); i++) put_ref(body + 6 * i, refs[i].first, refs[i].second);
    EXPECT_TRUE(s.pool->write(pos, body, sizeof body));
    EXPECT_TRUE(s.mm->set_entry(opid, holder, 18, pos));
    return opid;
  }
  opid_t local(std::vector<opid_t> to) {
    std::vector<std::pair<uint16_t, opid_t>> refs;
    for (opid_t o : to) refs.emplace_back(s.storage_id, o);
    return make(refs);
  }
  void set_root(std::vector<std::pair<uint16_t, opid_t>> refs) { make(refs, ROOT_OPID); }
  bool alive(opid_t o) { return s.mm->get_cpid(o) != 0; }
  // Starts a collection and waits until `n` collections in all have completed.
  void collect(uint64_t n = 1) {
    s.mm->start_gc();
    wait_completed(n);
  }
  void wait_completed(uint64_t n) {
    for (int i = 0; i < 10000 && s.mm->get_collector().get_completed() < n; i++) sleep_ms(1);
    ASSERT_EQ(s.mm->get_collector().get_completed(), n);
  }
  void wait_state(uint32_t want) {
    for (int i = 0; i < 10000 && s.mm->get_collector().get_state() != want; i++) sleep_ms(1);
    ASSERT_EQ(s.mm->get_collector().get_state(), want);
  }
  void deliver(uint16_t from, uint8_t code, uint32_t value, std::vector<uint8_t> body = {}) {
    dbs_request h;
    h.cmd = cmd_gc_sync;
    h.arg1 = code;
    h.arg4 = value;
    s.mm->receive_gc_message(from, h, body.data(), body.size());
  }

  test_storage s;
  storage_client c{1};
  cpid_t holder = 0;
};

// One server: marking follows references from the root; unreachable objects, cycles
// included, are freed and their opids reused; no message goes anywhere.
TEST_F(Collector, OneServerFreesWhatTheRootDoesNotReach) {
  open();
  const opid_t b = local({});
  const opid_t a = local({b, 0});
  const opid_t lone = local({});
  const opid_t c1 = local({});
  const opid_t c2 = local({c1});
  make({{0, c2}}, c1);  // c1 <-> c2, reached by nothing
  const opid_t empty = s.mm->alloc(holder, 0, 0, 0, &c);
  set_root({{0, a}, {0x8000, 12345}});  // a reference the server does not follow
  capture_console out;
  set_trace_mask(default_trace_mask | trace_class::gc);
  collect();
  set_trace_mask(default_trace_mask);
  EXPECT_TRUE(alive(ROOT_OPID));
  EXPECT_TRUE(alive(a));
  EXPECT_TRUE(alive(b));
  for (opid_t gone : {lone, c1, c2, empty}) EXPECT_FALSE(alive(gone)) << gone;
  EXPECT_EQ(out.count("Free object "), 3);  // the empty object has no space to report
  EXPECT_TRUE(s.sent.empty());
  EXPECT_TRUE(s.mm->check());
  // The freed entries are on the free list, in ascending order.
  EXPECT_EQ(s.mm->alloc(holder, 8, 0, 0, &c), lone);

  std::string dump;
  s.mm->dump(dump);
  EXPECT_NE(dump.find("Number of completed GC: 1\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("Holder\t3 instances, 54 total size, 18 average size\n"),
            std::string::npos)
      << dump;
  EXPECT_NE(dump.find("Number of used objects in storage: 4\n"), std::string::npos) << dump;
}

// Objects a client holds survive, and so do objects allocated while marking runs (even when
// nothing stored refers to them yet); the next collection frees the latter.
TEST_F(Collector, HeldAndNewObjectsSurviveTheCollection) {
  open();
  const opid_t held = local({});
  const opid_t via_held = local({});
  make({{0, via_held}}, held);
  {
    std::lock_guard<std::mutex> g(s.m);
    s.held.push_back(held);
  }
  std::atomic<opid_t> born{0};
  s.on_gc_phase = [&](int phase) {
    if (phase == 1 && born == 0) born = s.mm->alloc(holder, 18, 0, 0, &c);
  };
  collect();
  EXPECT_TRUE(alive(held));
  EXPECT_TRUE(alive(via_held));
  ASSERT_NE(born.load(), 0u);
  EXPECT_TRUE(alive(born));
  s.on_gc_phase = nullptr;
  collect(2);
  EXPECT_FALSE(alive(born));
}

// A class whose last instance went is removed, unless a client connected since it was last
// used is still there; a class an object still uses stays.
TEST_F(Collector, ClassesWithoutInstancesAreRemoved) {
  open();
  storage_client late{5};
  const cpid_t gone = s.classes->put_class(make_descriptor("Gone", 4, 0, 0, 0), &c);
  const cpid_t kept = s.classes->put_class(make_descriptor("Kept", 4, 0, 0, 0), &late);
  const cpid_t used = s.classes->put_class(make_descriptor("Used", 4, 0, 0, 0), &c);
  (void)s.mm->alloc(gone, 4, 0, 0, &c);
  (void)s.mm->alloc(kept, 4, 0, 0, &late);
  const opid_t u = s.mm->alloc(used, 4, 0, 0, &c);
  set_root({{0, u}});
  s.min_client_number = 5;  // client 5 is still connected
  capture_console out;
  collect();
  EXPECT_EQ(out.count("Remove class 'Gone'"), 1) << out.text();
  EXPECT_EQ(out.count("Remove class"), 1) << out.text();
  EXPECT_FALSE(alive(gone));
  EXPECT_TRUE(alive(kept));
  EXPECT_TRUE(alive(used));
}

// The free-list rebuild after a broken list does not give out opids a client reserved.
TEST_F(Collector, ReservedOpidsSurviveAFreeListRebuild) {
  open();
  {
    std::lock_guard<std::mutex> g(s.m);
    s.clients.push_back(&c);
  }
  opid_t reserved[4];
  ASSERT_TRUE(s.mm->alloc_cluster(nullptr, nullptr, 0, reserved, 4, nullptr, 0, &c));
  const opid_t lone = local({});
  // A broken free-list head: reported, and the sweep rebuilds the whole list.
  s.raw_entry(0)->set_next(ROOT_OPID - 5);
  capture_console out;
  ASSERT_NE(s.mm->alloc(holder, 18, 0, 0, &c), 0u);
  ASSERT_TRUE(s.mm->is_allocation_list_broken());
  collect();
  EXPECT_FALSE(s.mm->is_allocation_list_broken());
  EXPECT_FALSE(alive(lone));
  // Every opid now handed out is neither reserved nor in use.
  for (int i = 0; i < 8; i++) {
    const opid_t o = s.mm->alloc(holder, 18, 0, 0, &c);
    for (opid_t r : reserved) EXPECT_NE(o, r);
  }
}

// Up to the threshold objects come out by page, ascending from where the elevator stands;
// beyond it, and with a threshold of 0, in arrival order.
TEST(GreySet, OrderByPageAndByArrival) {
  struct grey_case {
    uint32_t threshold;
    std::vector<std::pair<opid_t, uint64_t>> put;  // opid, page
    std::vector<opid_t> taken;
  };
  const grey_case cases[] = {
      {1024, {{1, 5}, {2, 3}, {3, 2000}, {4, 4}, {5, 3}}, {5, 2, 4, 1, 3}},
      {0, {{1, 5}, {2, 3}, {3, 2000}}, {1, 2, 3}},
      {2, {{1, 9}, {2, 8}, {3, 1}, {4, 0}}, {3, 4, 2, 1}},  // 3 and 4 overflow to the queue
  };
  for (const auto& gc : cases) {
    gc_grey_set g(gc.threshold);
    for (auto [o, p] : gc.put) g.put(o, p);
    std::vector<opid_t> got;
    opid_t o;
    while (g.take(o)) got.push_back(o);
    EXPECT_EQ(got, gc.taken) << gc.threshold;
    EXPECT_TRUE(g.empty());
  }
}

// A participant: ready for a prepare, marks what another storage refers to, reports its
// counters, and sweeps only when told; what nothing reaches goes.
TEST_F(Collector, ParticipantKeepsWhatAnotherStorageReaches) {
  open(1, 2);
  const opid_t remote_only = local({});
  const opid_t lone = local({});
  const opid_t outward = local({});
  make({{0, 70000}, {0, 70001}, {1, 0}}, outward);
  set_root({{1, outward}});
  deliver(0, gcc_prepare, 77);
  auto sent = s.wait_sent(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].sid, 0);
  EXPECT_EQ(sent[0].header.arg1, gcc_ready);
  EXPECT_EQ(sent[0].header.arg4, 77u);
  deliver(0, gcc_refs, 1, be32({remote_only}));
  deliver(0, gcc_mark, 0);
  // The two references into storage 0 go out in one batch, then the counters: one received
  // from 0, two sent to it.
  sent = s.wait_sent(3);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].header.arg1, gcc_refs);
  EXPECT_EQ(sent[1].header.arg4, 2u);
  EXPECT_EQ(sent[1].body, be32({70000, 70001}));
  EXPECT_EQ(sent[2].header.arg1, gcc_finish);
  EXPECT_EQ(sent[2].header.arg4, 4u);
  EXPECT_EQ(sent[2].body, be32({1, 2, 0, 0}));
  EXPECT_EQ(s.mm->get_collector().get_completed(), 0u);
  // References it has marked already still change its counters: it reports them again.
  deliver(0, gcc_refs, 1, be32({remote_only}));
  sent = s.wait_sent(4);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[3].header.arg1, gcc_finish);
  EXPECT_EQ(sent[3].body, be32({2, 2, 0, 0}));
  deliver(0, gcc_sweep, 0);
  wait_completed(1);
  EXPECT_TRUE(alive(remote_only));
  EXPECT_TRUE(alive(outward));
  EXPECT_FALSE(alive(lone));
}

// Messages out of turn or out of shape are reported and change nothing.
TEST_F(Collector, UnexpectedAndMalformedMessagesAreIgnored) {
  open(1, 3);
  const opid_t lone = local({});
  struct bad {
    uint16_t from;
    uint8_t code;
    uint32_t value;
    std::vector<uint8_t> body;
    const char* report;
  };
  const bad rows[] = {
      {0, gcc_sweep, 0, {}, "Receive unexpected start sweep phase request, GC state 0\n"},
      {0, gcc_mark, 0, {}, "Receive unexpected GC start mark phase request\n"},
      {0, gcc_abort, 0, {}, "Receive unexpected GC abort request\n"},
      {2, gcc_refs, 1, be32({lone}), "Receving gcc_refs message from server 2 when GC is not active\n"},
      {2, gcc_prepare, 1, {}, "Illegal request to memory manager: 1\n"},  // not the coordinator
      {0, gcc_finish, 6, be32({0, 0, 0, 0, 0, 0}), "Illegal request to memory manager: 8\n"},
      {0, gcc_ready, 1, {}, "Illegal request to memory manager: 2\n"},
      {0, gcc_refs, 2, be32({lone}), "Illegal request to memory manager: 6\n"},  // short body
      {0, gcc_refs, 2000, {}, "Illegal request to memory manager: 6\n"},
      {7, gcc_refs, 1, be32({lone}), "Illegal request to memory manager: 6\n"},  // no such sid
      {0, 42, 0, {}, "Illegal request to memory manager: 42\n"},
  };
  for (const bad& r : rows) {
    capture_console out;
    deliver(r.from, r.code, r.value, r.body);
    EXPECT_EQ(out.count(r.report), 1) << int(r.code) << ": " << out.text();
  }
  EXPECT_EQ(s.mm->get_collector().get_state(), 0u);
  EXPECT_TRUE(alive(lone));
  EXPECT_TRUE(s.sent.empty());

  // A gcc_sweep while this participant still has objects to scan is ignored as well.
  std::atomic<bool> release{false};
  std::atomic<bool> scanning{false};
  s.on_scan = [&](uint32_t) {
    scanning = true;
    while (!release) sleep_ms(1);
  };
  deliver(0, gcc_prepare, 9);
  deliver(0, gcc_mark, 0);
  for (int i = 0; i < 5000 && !scanning; i++) sleep_ms(1);
  ASSERT_TRUE(scanning);
  deliver(0, gcc_refs, 1, be32({lone}));  // more grey work while the scan is held
  {
    capture_console out;
    deliver(0, gcc_sweep, 0);
    EXPECT_EQ(out.count("Receive unexpected start sweep phase request, GC state e\n"), 1)
        << out.text();
  }
  release = true;
  // It reports when done and sweeps on the next, expected, order.
  auto sent = s.wait_sent(2);
  ASSERT_EQ(sent.back().header.arg1, gcc_finish);
  deliver(0, gcc_sweep, 0);
  wait_completed(1);
  EXPECT_TRUE(alive(lone));
}

// The coordinator: a busy participant cancels the collection on every server, and a
// participant that goes away mid-collection aborts it; both end with the finish that wakes
// blocked allocations.
TEST_F(Collector, CoordinatorCancelsOnBusyAndAbortsWithoutAParticipant) {
  open(0, 3);
  const opid_t lone = local({});
  s.mm->start_gc();
  auto sent = s.wait_sent(2);
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& m : sent) EXPECT_EQ(m.header.arg1, gcc_prepare);
  const uint32_t id = sent[0].header.arg4;
  deliver(1, gcc_ready, id);
  deliver(2, gcc_busy, id);
  sent = s.wait_sent(4);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[2].header.arg1, gcc_cancel);
  EXPECT_EQ(sent[3].header.arg1, gcc_cancel);
  wait_state(0);
  EXPECT_TRUE(alive(lone));
  EXPECT_EQ(s.mm->get_collector().get_completed(), 0u);

  // Second round: both ready, marking starts; server 2 reports, then server 1 is lost.
  s.mm->start_gc();
  sent = s.wait_sent(6);
  ASSERT_EQ(sent.size(), 6u);
  const uint32_t id2 = sent[4].header.arg4;
  EXPECT_NE(id2, id);
  deliver(1, gcc_ready, id2);
  deliver(2, gcc_ready, id2);
  sent = s.wait_sent(8);
  ASSERT_EQ(sent.size(), 8u);
  EXPECT_EQ(sent[6].header.arg1, gcc_mark);
  deliver(2, gcc_finish, 6, be32({0, 0, 0, 0, 0, 0}));
  s.mm->abort_gc(true);
  sent = s.wait_sent(10);
  ASSERT_EQ(sent.size(), 10u);
  EXPECT_EQ(sent[8].header.arg1, gcc_abort);
  EXPECT_EQ(s.mm->get_collector().get_state(), 0u);
  EXPECT_TRUE(alive(lone));

  // Third round runs to its sweep once every row balances.
  s.mm->start_gc();
  sent = s.wait_sent(12);
  const uint32_t id3 = sent[10].header.arg4;
  deliver(1, gcc_ready, id3);
  deliver(2, gcc_ready, id3);
  s.wait_sent(14);
  // Server 1 got one reference from server 2, which sent one: balanced only with both rows.
  deliver(1, gcc_finish, 6, be32({0, 0, 0, 0, 1, 0}));
  sleep_ms(50);
  EXPECT_EQ(s.mm->get_collector().get_completed(), 0u);
  deliver(2, gcc_finish, 6, be32({0, 0, 0, 1, 0, 0}));
  wait_completed(1);
  sent = s.wait_sent(16);
  EXPECT_EQ(sent[14].header.arg1, gcc_sweep);
  EXPECT_FALSE(alive(lone));
}

}  // namespace
}  // namespace tarvo::memmgr_test
