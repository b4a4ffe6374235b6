// dbs_class_manager over a real storage: registration and cpid reuse, storing through the
// local commit and loading at open, renaming, removal by the sweep, external BLOB class,
// and refusal of malformed descriptors.
#include <gtest/gtest.h>

#include "descriptor_builder.h"
#include "test_storage.h"

namespace tarvo::memmgr_test {
namespace {

dbs_class_descriptor simple(const std::string& name, uint32_t fixed = 10) {
  return make_descriptor(name, fixed, 0, 0, 0, {{fld_signed_integer, 4, 1, 0, "x"}});
}

class ClassManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { s.open_or_throw(); }
  test_storage s;
  storage_client client{7};
};

TEST_F(ClassManagerTest, EqualDescriptorsShareACpidAndAnyDifferenceGetsANewOne) {
  const dbs_class_descriptor a = nested_descriptor("Point");
  EXPECT_EQ(s.classes->put_class(a, &client), 2);
  EXPECT_EQ(s.classes->put_class(a, &client), 2);
  dbs_class_descriptor b = a;
  b.fields[2].size = 8;  // one byte of the stored form differs
  EXPECT_EQ(s.classes->put_class(b, &client), 3);
  EXPECT_EQ(s.classes->put_class(simple("Other"), &client), 4);
  EXPECT_EQ(s.classes->get_number_of_classes(), 3);
  EXPECT_EQ(s.classes->get_max_cpid(), 4);

  // Each new class was committed once as object opid = cpid with the class-descriptor flags.
  ASSERT_EQ(s.commits.size(), 3u);
  EXPECT_EQ(s.commits[1].opid, 3u);
  EXPECT_EQ(s.commits[1].cpid, 3);
  EXPECT_EQ(s.commits[1].flags, 0x21u);
  EXPECT_EQ(s.commits[1].size, b.total_size());
  EXPECT_EQ(s.mm->get_size(3), b.total_size());

  const dbs_class_descriptor* got = s.classes->get_class(3, &client);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(*got, b);
  s.classes->release_class();
  EXPECT_EQ(s.classes->get_stamp(3), 7u);
  EXPECT_EQ(s.classes->get_class(9, &client), nullptr);
  EXPECT_EQ(s.classes->get_class(0, &client), nullptr);
}

TEST_F(ClassManagerTest, NamesAndReferenceCounts) {
  const cpid_t v = s.classes->put_class(make_descriptor("V", 20, 8, 2, 1), &client);
  char name[8];
  struct row {
    cpid_t cpid;
    const char* name;
    uint32_t size;
    long refs;
  };
  const row rows[] = {
      {RAW_CPID, "<RAW>", 100, 0},
      {v, "V", 44, 5},
      {v, "V", 20, 2},
      {40, "???", 44, -1},
      {0, "???", 44, -1},
  };
  for (const auto& r : rows) {
    EXPECT_STREQ(s.classes->get_class_name(r.cpid, name, sizeof name), r.name) << r.cpid;
    EXPECT_EQ(s.classes->get_number_of_references(r.cpid, r.size), r.refs) << r.cpid;
  }
  const cpid_t long_name = s.classes->put_class(simple("AVeryLongClassName"), &client);
  EXPECT_STREQ(s.classes->get_class_name(long_name, name, sizeof name), "AVeryLo");
}

TEST_F(ClassManagerTest, RemovedCpidIsReusedAndActiveClientsKeepTheirClasses) {
  ASSERT_EQ(s.classes->put_class(simple("A"), &client), 2);
  ASSERT_EQ(s.classes->put_class(simple("B"), &client), 3);
  ASSERT_EQ(s.classes->put_class(simple("C"), &client), 4);

  // A client numbered 7 or lower is still connected: the class it used stays.
  for (uint32_t lowest : {1u, 7u}) {
    s.min_client_number = lowest;
    s.classes->remove_class(3);
    EXPECT_EQ(s.classes->get_number_of_classes(), 3) << lowest;
  }
  s.min_client_number = 8;
  capture_console out;
  s.classes->remove_class(3);
  EXPECT_EQ(out.count("Remove class 'B'"), 1);
  EXPECT_EQ(s.classes->get_number_of_classes(), 2);
  EXPECT_EQ(s.mm->get_cpid(3), 0);  // the descriptor object is freed too

  EXPECT_EQ(s.classes->put_class(simple("D"), &client), 3);
  s.min_client_number = 0;  // nobody connected
  s.classes->remove_class(4);
  EXPECT_EQ(s.classes->put_class(simple("E"), &client), 4);
  s.classes->remove_class(1);   // the raw class is not a stored class
  s.classes->remove_class(99);  // nothing there
  EXPECT_EQ(s.classes->get_number_of_classes(), 3);
}

TEST_F(ClassManagerTest, RenameComponentOnANestedPath) {
  const cpid_t c = s.classes->put_class(nested_descriptor("N"), &client);
  EXPECT_TRUE(s.classes->rename_component("N", "a.b", "inner"));
  const dbs_class_descriptor* d = s.classes->get_class(c, nullptr);
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d->field_name(1), "inner");
  EXPECT_STREQ(d->field_name(3), "b");  // the top-level b is left alone
  EXPECT_EQ(d->validate(), descriptor_status::ok);
  s.classes->release_class();
  EXPECT_TRUE(s.classes->rename_component("N", "b", "top"));

  struct miss {
    const char* cls;
    const char* path;
  };
  const miss misses[] = {{"N", "a.zz"}, {"N", "zz"}, {"N", "top.x"}, {"N", ""}, {"Q", "a"}};
  for (const auto& m : misses) {
    EXPECT_FALSE(s.classes->rename_component(m.cls, m.path, "x")) << m.cls << " " << m.path;
  }

  // Renames are stored: a restarted storage loads the renamed descriptor.
  s.restart();
  d = s.classes->get_class(c, nullptr);
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d->field_name(1), "inner");
  EXPECT_STREQ(d->field_name(3), "top");
  s.classes->release_class();
}

TEST_F(ClassManagerTest, RenameClassMovesItToTheNewName) {
  const cpid_t c = s.classes->put_class(nested_descriptor("Old"), &client);
  EXPECT_FALSE(s.classes->rename_class("Missing", "X"));
  EXPECT_TRUE(s.classes->rename_class("Old", "BrandNewName"));
  char name[32];
  EXPECT_STREQ(s.classes->get_class_name(c, name, sizeof name), "BrandNewName");
  EXPECT_FALSE(s.classes->rename_class("Old", "Again"));
  // Registering the renamed layout again finds it under its new name.
  EXPECT_EQ(s.classes->put_class(nested_descriptor("BrandNewName"), &client), c);
  EXPECT_EQ(s.mm->get_size(c), nested_descriptor("BrandNewName").total_size());
}

TEST_F(ClassManagerTest, ModifyClassReplacesInPlace) {
  const cpid_t c = s.classes->put_class(simple("M", 10), &client);
  EXPECT_TRUE(s.classes->modify_class(c, simple("M", 16), &client));
  EXPECT_EQ(s.classes->put_class(simple("M", 16), &client), c);
  EXPECT_FALSE(s.classes->modify_class(77, simple("M"), &client));
  EXPECT_FALSE(s.classes->modify_class(1, simple("M"), &client));
  EXPECT_EQ(s.classes->get_number_of_classes(), 1);
}

TEST_F(ClassManagerTest, ExternalBlobClassIsKnownAfterOpen) {
  EXPECT_FALSE(s.classes->is_external_blob(MAX_CPID));  // none after open of an empty storage
  EXPECT_FALSE(s.classes->is_external_blob(0));
  EXPECT_EQ(s.classes->put_class(simple("Text"), &client), 2);
  const cpid_t blob = s.classes->put_class(
      make_descriptor("ExternalBlob", 0, 1, 0, 0, {{fld_raw_binary, 1, 0, 0, "data"}}), &client);
  EXPECT_TRUE(s.classes->is_external_blob(blob));

  // Its objects take no map space; freeing one deletes its body file.
  storage_client c{1};
  const uint64_t extent = s.mm->get_used_extent();
  const opid_t o = s.mm->alloc(blob, 100000, 0, 0, &c);
  EXPECT_EQ(s.mm->get_pos(o), external_blob_position);
  EXPECT_EQ(s.mm->get_used_extent(), extent);
  s.mm->free(o);
  EXPECT_EQ(s.removed_blobs, std::vector<uint32_t>{o});

  s.restart();
  EXPECT_TRUE(s.classes->is_external_blob(blob));
  EXPECT_EQ(s.classes->get_number_of_classes(), 2);
}

TEST_F(ClassManagerTest, OpenLoadsStoredDescriptorsAndSkipsDamagedOnes) {
  std::vector<dbs_class_descriptor> ds = {nested_descriptor("A"), simple("B"),
                                          make_descriptor("C", 20, 8, 2, 1)};
  for (const auto& d : ds) ASSERT_NE(s.classes->put_class(d, &client), 0);
  // Damage the stored names area of class 3: its last byte is no longer a terminator.
  const uint64_t pos = s.mm->get_pos(3);
  const uint32_t size = s.mm->get_size(3);
  const uint8_t junk = 'x';
  ASSERT_TRUE(s.pool->write(pos + size - 1, &junk, 1));

  capture_console out;
  s.restart();
  EXPECT_EQ(out.count("Class descriptor 3 is damaged"), 1);
  EXPECT_EQ(s.classes->get_number_of_classes(), 2);
  EXPECT_EQ(s.classes->get_max_cpid(), 4);
  for (cpid_t c : {cpid_t(2), cpid_t(4)}) {
    const dbs_class_descriptor* d = s.classes->get_class(c, nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(*d, ds[c - 2]);
    s.classes->release_class();
  }
  EXPECT_EQ(s.classes->get_class(3, nullptr), nullptr);
  EXPECT_EQ(s.classes->get_number_of_references(4, 44), 5);
  // Registering after reopen continues from the loaded state.
  EXPECT_EQ(s.classes->put_class(ds[0], &client), 2);
}

TEST_F(ClassManagerTest, MalformedDescriptorsAreRefused) {
  dbs_class_descriptor bad = nested_descriptor("Bad");
  bad.fields[0].next = 0xFFFF;
  dbs_class_descriptor unterminated = simple("U");
  unterminated.names.back() = 'u';
  dbs_class_descriptor refs = simple("R");
  refs.n_fixed_refs = 100;
  capture_console out;
  for (const auto* d : {&bad, &unterminated, &refs}) {
    EXPECT_EQ(s.classes->put_class(*d, &client), 0);
  }
  const cpid_t c = s.classes->put_class(simple("Good"), &client);
  EXPECT_FALSE(s.classes->modify_class(c, bad, &client));
  EXPECT_EQ(s.classes->get_number_of_classes(), 1);
  EXPECT_EQ(out.count("Refused class descriptor"), 4);
  EXPECT_EQ(s.commits.size(), 1u);
}

// The memory manager's checks that depend on classes: compatible classes by name, and the
// references held by objects.
TEST_F(ClassManagerTest, MemoryManagerChecksUseTheDictionary) {
  const cpid_t v1 = s.classes->put_class(simple("Item", 10), &client);
  const cpid_t v2 = s.classes->put_class(simple("Item", 12), &client);
  const cpid_t other = s.classes->put_class(simple("Other"), &client);
  const cpid_t holder = s.classes->put_class(make_descriptor("Holder", 12, 0, 2, 0), &client);
  storage_client c{1};
  const opid_t item = s.mm->alloc(v1, 10, 0, 0, &c);
  EXPECT_TRUE(s.mm->check_object(item, v2));  // another version of the same class
  EXPECT_FALSE(s.mm->check_object(item, other));

  const opid_t h = s.mm->alloc(holder, 12, 0, 0, &c);
  auto write_refs = [&](uint16_t sid1, opid_t op1, uint16_t sid2, opid_t op2) {
    uint8_t b[12] = {uint8_t(sid1 >> 8), uint8_t(sid1), uint8_t(op1 >> 24), uint8_t(op1 >> 16),
                     uint8_t(op1 >> 8),  uint8_t(op1),  uint8_t(sid2 >> 8), uint8_t(sid2),
                     uint8_t(op2 >> 24), uint8_t(op2 >> 16), uint8_t(op2 >> 8), uint8_t(op2)};
    ASSERT_TRUE(s.pool->write(s.mm->get_pos(h), b, sizeof b));
  };
  write_refs(0, item, 0x8003, 0x12345678);  // a top-bit sid is not followed
  EXPECT_TRUE(s.mm->check());
  capture_console out;
  write_refs(0, item, 1, item);  // a storage the database does not have
  EXPECT_FALSE(s.mm->check());
  write_refs(0, 0xFFFFFF00u, 0, 0);  // beyond the index
  EXPECT_FALSE(s.mm->check());
  EXPECT_EQ(out.count("refers to"), 2);
}

}  // namespace
}  // namespace tarvo::memmgr_test
