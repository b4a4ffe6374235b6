// The administrator's index tools on a real storage: locating, zeroing and extracting single
// objects, checkidx and scavenge findings.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "descriptor_builder.h"
#include "test_storage.h"

namespace tarvo::memmgr_test {
namespace {

class MaintenanceTools : public ::testing::Test {
 protected:
  void SetUp() override {
    s.open_or_throw();
    ASSERT_EQ(s.classes->put_class(make_descriptor("Plain", 0, 1, 0, 0), &c), 2);
    a = s.mm->alloc(2, 64, 0, 0, &c);
    b = s.mm->alloc(2, 100, 0, 0, &c);
    s.write_body(a);
    s.write_body(b);
  }
  std::string hex(opid_t o) {
    char buf[32];
    snprintf(buf, sizeof buf, "0:%x", o);
    return buf;
  }
  test_storage s;
  storage_client c{1};
  opid_t a = 0, b = 0;
};

TEST_F(MaintenanceTools, ObjectArgumentsAreChecked) {
  s.mm->free(b);
  struct row {
    std::string object;
    std::string message;
  };
  char at[96];
  snprintf(at, sizeof at, "Object 0:%x is at offset %llu, size 64.\n", a,
           static_cast<unsigned long long>(s.mm->get_pos(a)));
  const row rows[] = {
      {hex(a), at},
      {"1:" + hex(a).substr(2), "Storage ID mismatch: 1 != 0.\n"},
      {"0:fffffff0", "Object ID beyond max: fffffff0 > 40000.\n"},
      {hex(b), "Cannot zero out free object 0:" + hex(b).substr(2) + ".\n"},
      {"10001", "Object should be given as sid:opid in hexadecimal.\n"},
      {"0:10001x", "Object should be given as sid:opid in hexadecimal.\n"},
  };
  for (const auto& r : rows) {
    capture_console out;
    s.mm->offset(r.object.c_str());
    EXPECT_EQ(out.text(), r.message) << r.object;
  }
}

TEST_F(MaintenanceTools, ZeroAndExtractRollAnObjectBack) {
  {
    capture_console out;
    s.mm->extract(hex(a).c_str());
    EXPECT_EQ(out.text(), "First, specify a backup odb file from which to extract objects.\n");
  }
  // A copy of the data file as it stands now is the extract source.
  s.pool->flush();
  const std::string copy = s.dir.file("copy.odb");
  std::filesystem::copy_file(s.dir.file("db.odb"), copy);
  s.mm->zero(hex(a).c_str());
  EXPECT_EQ(s.read_body(a), std::vector<uint8_t>(64, 0));
  EXPECT_EQ(s.read_body(b), test_storage::body_of(b, 100));  // neighbour untouched

  s.mm->set_extract_odb(copy.c_str());
  s.mm->extract(hex(a).c_str());
  EXPECT_EQ(s.read_body(a), test_storage::body_of(a, 64));

  // An object placed after the copy was taken is not in it.
  const opid_t late = s.mm->alloc(2, 5000, memory_manager::aligned, 0, &c);
  s.write_body(late);
  capture_console out;
  s.mm->extract(hex(late).c_str());
  EXPECT_EQ(out.count("is not in backup odb"), 1);
  EXPECT_EQ(s.read_body(late), test_storage::body_of(late, 5000));
  s.mm->set_extract_odb(s.dir.file("missing.odb").c_str());
  EXPECT_EQ(out.count("Failed opening file"), 1);
  s.mm->close_extract_odb();
  s.mm->extract(hex(a).c_str());
  EXPECT_EQ(out.count("First, specify"), 1);
}

TEST_F(MaintenanceTools, CheckidxWalksTheFreeListAndFindsDamage) {
  const opid_t d = s.mm->alloc(2, 32, 0, 0, &c);
  s.mm->free(a);
  s.mm->free(d);  // free list: d -> a -> 0
  {
    capture_console out;
    s.mm->checkidx();
    EXPECT_EQ(out.text(), "checkidx initiated.\ncheckidx completed.\n");
  }
  struct damage {
    const char* what;
    std::function<void(test_storage&)> apply;
    const char* finding;
  };
  const uint64_t bpos = s.mm->get_pos(b);
  const damage cases[] = {
      {"free entry with size", [&](test_storage& t) { t.raw_entry(a)->set_size(5); },
       "has non-zero size: 5."},
      {"free entry with class", [&](test_storage& t) { t.raw_entry(a)->set_cpid(9); }, "has non-zero cpid: 9."},
      {"bad link", [&](test_storage& t) { t.raw_entry(a)->set_next(0xFFFFFF00u); }, "'snext index is bad: ffffff00."},
      {"cycle", [&](test_storage& t) { t.raw_entry(a)->set_next(d); }, "free list does not end"},
      {"overlap", [&](test_storage& t) { t.raw_entry(d)->set(2, bpos + 32, 32); }, "overlaps another object!"},
      {"unaligned", [&](test_storage& t) { t.raw_entry(b)->set_raw_pos(bpos + 8); }, "is not quantum aligned."},
      {"class", [&](test_storage& t) { t.raw_entry(b)->set_cpid(40); }, "invalid class ID 40."},
  };
  for (const auto& dmg : cases) {
    test_storage t;
    t.open_or_throw();
    storage_client cl{1};
    ASSERT_EQ(t.classes->put_class(make_descriptor("Plain", 0, 1, 0, 0), &cl), 2);
    const opid_t ta = t.mm->alloc(2, 64, 0, 0, &cl);
    const opid_t tb = t.mm->alloc(2, 100, 0, 0, &cl);
    const opid_t td = t.mm->alloc(2, 32, 0, 0, &cl);
    ASSERT_EQ(ta, a);
    ASSERT_EQ(tb, b);
    ASSERT_EQ(td, d);
    t.mm->free(ta);
    t.mm->free(td);
    dmg.apply(t);
    capture_console out;
    t.mm->checkidx();
    EXPECT_EQ(out.count(dmg.finding), 1) << dmg.what << "\n" << out.text();
    EXPECT_EQ(out.count("checkidx completed."), 1) << dmg.what;
  }
}

TEST_F(MaintenanceTools, ScavengeReportsDanglingReferences) {
  const cpid_t holder = s.classes->put_class(make_descriptor("Holder", 18, 0, 3, 0), &c);
  ASSERT_NE(holder, 0);
  const opid_t h = s.mm->alloc(holder, 18, 0, 0, &c);
  s.mm->free(b);
  auto put_ref = [](uint8_t* p, uint16_t sid, uint32_t opid) {
    p[0] = uint8_t(sid >> 8), p[1] = uint8_t(sid);
    p[2] = uint8_t(opid >> 24), p[3] = uint8_t(opid >> 16), p[4] = uint8_t(opid >> 8);
    p[5] = uint8_t(opid);
  };
  uint8_t refs[18];
  put_ref(refs, 0, a);          // fine
  put_ref(refs + 6, 0, 0);      // null
  put_ref(refs + 12, 0, b);     // freed
  ASSERT_TRUE(s.pool->write(s.mm->get_pos(h), refs, sizeof refs));
  capture_console out;
  s.mm->scavenge();
  char expected[80];
  snprintf(expected, sizeof expected, "0:%x refers to nonexistent object 0:%x\n", h, b);
  EXPECT_EQ(out.count(expected), 1) << out.text();
  EXPECT_EQ(out.count("refers to"), 1);
  EXPECT_EQ(out.count("Scavenge initiated.\n"), 1);
  EXPECT_EQ(out.count("scavenge: 100% complete.\n"), 1);
  EXPECT_EQ(out.count("Scavenge completed.\n"), 1);
}

void put_holder(test_storage& t, opid_t o, cpid_t holder, std::vector<opid_t> refs) {
  uint8_t body[18] = {};
  for (size_t i = 0; i < refs.size(); i++) {
    body[6 * i] = 0;
    body[6 * i + 1] = 0;
    for (int b = 0; b < 4; b++) body[6 * i + 2 + b] = uint8_t(refs[i] >> (24 - 8 * b));
  }
  uint64_t pos = 0;
  index_entry e;
  t.mm->get_entry(o, e);
  if (e.get_cpid() == holder) {
    pos = e.get_pos();
  } else {
    ASSERT_TRUE(t.mm->realloc(pos, 0, 18, nullptr));
  }
  ASSERT_TRUE(t.pool->write(pos, body, sizeof body));
  ASSERT_TRUE(t.mm->set_entry(o, holder, 18, pos));
}

std::vector<opid_t> refs_of(test_storage& t, opid_t o) {
  std::vector<opid_t> out;
  const std::vector<uint8_t> b = t.read_body(o);
  for (size_t i = 0; i + 6 <= b.size(); i += 6) {
    out.push_back((opid_t(b[i + 2]) << 24) | (opid_t(b[i + 3]) << 16) | (opid_t(b[i + 4]) << 8) |
                  b[i + 5]);
  }
  return out;
}

// compactify: the collection frees what nothing reaches; with nobody holding objects the
// sparse opids become consecutive from the root with every reference rewritten, otherwise
// only the bodies move (with the warning); either way the data file ends at the last object,
// rounded up to a page.
TEST(Compactify, RenumbersSparseOpidsOrOnlyDefragments) {
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "held" : "free");
    test_storage s;
    s.open_or_throw();
    storage_client c{1};
    const cpid_t holder = s.classes->put_class(make_descriptor("Holder", 18, 0, 3, 0), &c);
    ASSERT_NE(holder, 0);
    const opid_t lost = s.mm->alloc(holder, 18, 0, 0, &c);  // a hole in front once freed
    std::vector<opid_t> reserved(600000);  // the index grows to 2^20 entries
    ASSERT_TRUE(s.mm->alloc_cluster(nullptr, nullptr, 0, reserved.data(), reserved.size(),
                                    nullptr, 0, &c));
    const opid_t a = s.mm->alloc(holder, 18, 0, 0, &c);
    ASSERT_TRUE(s.mm->alloc_cluster(nullptr, nullptr, 0, reserved.data(), 9, nullptr, 0, &c));
    const opid_t b = s.mm->alloc(holder, 18, 0, 0, &c);
    s.mm->release_reserved(&c);
    ASSERT_GT(b, a + 1);
    ASSERT_GT(a, 2u * (ROOT_OPID + 2));
    put_holder(s, a, holder, {b, 0});
    put_holder(s, b, holder, {a});
    put_holder(s, ROOT_OPID, holder, {a, a});
    put_holder(s, lost, holder, {});
    s.node_count = held ? 1 : 0;
    const uint64_t index_before = std::filesystem::file_size(s.dir.file("db.idx"));
    capture_console out;
    set_trace_mask(default_trace_mask | trace_class::warning);
    s.mm->compactify();
    set_trace_mask(default_trace_mask);
    if (held) {
      EXPECT_EQ(s.mm->get_cpid(lost), 0) << "collected first";
    }
    const opid_t na = held ? a : ROOT_OPID + 1;
    const opid_t nb = held ? b : ROOT_OPID + 2;
    EXPECT_EQ(out.count("Could not perform index compactification when there are opened "
                        "connections to the database"),
              held ? 1 : 0);
    EXPECT_EQ(s.mm->get_max_opid(), held ? b : nb);
    EXPECT_EQ(refs_of(s, ROOT_OPID), (std::vector<opid_t>{na, na, 0}));
    EXPECT_EQ(refs_of(s, na), (std::vector<opid_t>{nb, 0, 0}));
    EXPECT_EQ(refs_of(s, nb), (std::vector<opid_t>{na, 0, 0}));
    if (!held) {
      EXPECT_EQ(s.mm->get_cpid(a), 0);
      EXPECT_EQ(s.mm->get_cpid(b), 0);
    }
    // Packed from the start: the last body ends the used space, the file ends at its page.
    uint64_t end = 0;
    for (opid_t o : {opid_t(holder), ROOT_OPID, na, nb}) {
      end = std::max(end, s.mm->get_pos(o) + s.mm->get_size(o));
    }
    EXPECT_EQ(std::filesystem::file_size(s.dir.file("db.odb")), (end + 4095) / 4096 * 4096);
    // Renumbered, the index is halved, but not below the size of a new one.
    const uint64_t index_after = std::filesystem::file_size(s.dir.file("db.idx"));
    if (held) {
      EXPECT_EQ(index_after, index_before);
    } else {
      EXPECT_LE(index_after, index_before / 2);
      EXPECT_GE(index_after, uint64_t(3) << 20);
    }
    capture_console check;
    s.mm->checkidx();
    EXPECT_EQ(check.text(), "checkidx initiated.\ncheckidx completed.\n");
    EXPECT_TRUE(s.mm->check());
    // New objects go after the packed ones.
    const opid_t fresh = s.mm->alloc(holder, 18, 0, 0, &c);
    EXPECT_GE(s.mm->get_pos(fresh), end);
    // And it all opens again as it was left.
    s.restart();
    EXPECT_EQ(refs_of(s, ROOT_OPID), (std::vector<opid_t>{na, na, 0}));
    EXPECT_EQ(refs_of(s, nb), (std::vector<opid_t>{na, 0, 0}));
  }
}

// A storage with a standby is not compacted: the moves are not logged.
TEST(Compactify, IsRefusedWithAReplicationNode) {
  test_storage s;
  s.open_or_throw();
  s.replicating = true;
  storage_client c{1};
  ASSERT_EQ(s.classes->put_class(make_descriptor("Plain", 0, 1, 0, 0), &c), 2);
  const opid_t lost = s.mm->alloc(2, 64, 0, 0, &c);
  const opid_t kept = s.mm->alloc(2, 64, 0, 0, &c);
  const uint64_t pos = s.mm->get_pos(kept);
  capture_console out;
  s.mm->compactify();
  EXPECT_EQ(out.count("Could not perform compactification with a replication node"), 1);
  EXPECT_NE(s.mm->get_cpid(lost), 0);  // not even collected
  EXPECT_EQ(s.mm->get_pos(kept), pos);
}

// On an enciphered storage the copy holds enciphered pages: extract gives the pool the plain
// bytes. zero and extract commit through the transaction path (logged, copies invalidated).
TEST(MaintenanceToolsEnciphered, ExtractRestoresThePlainBytes) {
  storage_options o;
  o.cipher_key = "a secret of this storage";
  test_storage s(o);
  s.open_or_throw();
  storage_client c{1};
  ASSERT_EQ(s.classes->put_class(make_descriptor("Plain", 0, 1, 0, 0), &c), 2);
  const opid_t a = s.mm->alloc(2, 5000, 0, 0, &c);  // crosses a page boundary
  s.write_body(a);
  s.pool->flush();
  const std::string copy = s.dir.file("copy.odb");
  std::filesystem::copy_file(s.dir.file("db.odb"), copy);
  const size_t commits_before = s.commits.size();
  char name[32];
  snprintf(name, sizeof name, "0:%x", a);
  s.mm->zero(name);
  EXPECT_EQ(s.read_body(a), std::vector<uint8_t>(5000, 0));
  s.mm->set_extract_odb(copy.c_str());
  s.mm->extract(name);
  EXPECT_EQ(s.read_body(a), test_storage::body_of(a, 5000));
  ASSERT_EQ(s.commits.size(), commits_before + 2);
  EXPECT_EQ(s.commits.back().opid, a);
  // Written back and read again from the file, the bytes stay plain.
  s.restart();
  EXPECT_EQ(s.read_body(a), test_storage::body_of(a, 5000));
}

}  // namespace
}  // namespace tarvo::memmgr_test
