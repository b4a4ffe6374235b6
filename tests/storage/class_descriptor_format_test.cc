// Stored class descriptor form: byte layout, round trips, refusal of malformed bytes, the
// reference count of objects, renaming and component paths.
#include "protocol/class_descriptor_format.h"

#include <gtest/gtest.h>

#include <functional>

#include "descriptor_builder.h"

namespace tarvo::memmgr_test {
namespace {

uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
  return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) |
         b[at + 3];
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = uint8_t(v >> 24);
  b[at + 1] = uint8_t(v >> 16);
  b[at + 2] = uint8_t(v >> 8);
  b[at + 3] = uint8_t(v);
}
void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v >> 8);
  b[at + 1] = uint8_t(v);
}

TEST(ClassDescriptorFormat, StoredBytesAreBigEndianAtTheirOffsets) {
  const dbs_class_descriptor d = nested_descriptor("Pt");
  const std::vector<uint8_t> b = d.pack();
  // 24 header + 4 entries * 16 + names "Pt\0a\0b\0c\0b\0" (11 bytes).
  ASSERT_EQ(b.size(), 24u + 64 + 11);
  EXPECT_EQ(be32(b, 0), 14u);   // fixed size
  EXPECT_EQ(be32(b, 8), 1u);    // fixed refs
  EXPECT_EQ(be32(b, 16), 4u);   // entries
  EXPECT_EQ(be32(b, 20), 11u);  // names size
  // Entry 3 (the top-level reference "b"): type, name offset from byte 24, size, items, next.
  const size_t e3 = 24 + 3 * 16;
  EXPECT_EQ(b[e3 + 1], fld_reference);
  EXPECT_EQ((b[e3 + 2] << 8) | b[e3 + 3], 64 + 9);  // "Pt\0a\0b\0c\0" precede it
  EXPECT_EQ(be32(b, e3 + 4), 6u);
  EXPECT_EQ(be32(b, e3 + 8), 1u);
  EXPECT_EQ(be32(b, 24 + 4 * 0 + 12), 3u);  // entry 0 links to entry 3
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[24 + 64])), "Pt");

  dbs_class_descriptor back;
  ASSERT_EQ(dbs_class_descriptor::unpack(b.data(), b.size(), &back), descriptor_status::ok);
  EXPECT_EQ(back, d);
  EXPECT_EQ(back.pack(), b);
  EXPECT_STREQ(back.name(), "Pt");
  EXPECT_STREQ(back.field_name(2), "c");
}

// Every corruption of a good stored descriptor is refused with its reason, and the output
// object is left alone.
TEST(ClassDescriptorFormat, MalformedBytesAreRefused) {
  const std::vector<uint8_t> good = nested_descriptor().pack();
  struct corruption {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> apply;
    descriptor_status expected;
  };
  const std::vector<corruption> cases = {
      {"shorter than header", [](auto& b) { b.resize(23); }, descriptor_status::too_short},
      {"empty", [](auto& b) { b.clear(); }, descriptor_status::too_short},
      {"one byte cut", [](auto& b) { b.pop_back(); }, descriptor_status::size_mismatch},
      {"huge entry count", [](auto& b) { put32(b, 16, 0x10000000); },
       descriptor_status::size_mismatch},
      {"entry count wraps", [](auto& b) { put32(b, 16, 0xFFFFFFFF); },
       descriptor_status::size_mismatch},
      {"names size too large", [](auto& b) { put32(b, 20, 0xFFFFFFF0); },
       descriptor_status::size_mismatch},
      {"unknown type", [](auto& b) { put16(b, 24 + 16, 7); }, descriptor_status::bad_field_type},
      {"name offset beyond names",
       [](auto& b) { put16(b, 24 + 2, uint16_t(64 + be32(b, 20))); },
       descriptor_status::bad_name_offset},
      {"name offset inside entries", [](auto& b) { put16(b, 24 + 2, 8); },
       descriptor_status::bad_name_offset},
      {"names not terminated", [](auto& b) { b.back() = 'x'; },
       descriptor_status::unterminated_names},
      {"next links to itself", [](auto& b) { put32(b, 24 + 16 + 12, 1); },
       descriptor_status::bad_next_index},
      {"next links backwards", [](auto& b) { put32(b, 24 + 32 + 12, 1); },
       descriptor_status::bad_next_index},
      {"next beyond entries", [](auto& b) { put32(b, 24 + 12, 4); },
       descriptor_status::bad_next_index},
      {"more fixed refs than bytes", [](auto& b) { put32(b, 8, 3); },
       descriptor_status::bad_reference_count},
      {"varying refs without varying part", [](auto& b) { put32(b, 12, 1); },
       descriptor_status::bad_reference_count},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> b = good;
    c.apply(b);
    dbs_class_descriptor out = make_descriptor("Untouched", 0, 0, 0, 0);
    const dbs_class_descriptor before = out;
    EXPECT_EQ(dbs_class_descriptor::unpack(b.data(), b.size(), &out), c.expected) << c.what;
    EXPECT_EQ(out, before) << c.what;
  }
}

TEST(ClassDescriptorFormat, NumberOfReferences) {
  // fixed part 20 bytes with 2 references, varying element 8 bytes with 1 reference.
  const dbs_class_descriptor v = make_descriptor("V", 20, 8, 2, 1);
  const dbs_class_descriptor f = make_descriptor("F", 20, 0, 2, 0);
  struct row {
    const dbs_class_descriptor* d;
    uint32_t size;
    uint32_t refs;
  };
  const row rows[] = {
      {&v, 44, 5},  // 2 + (24 / 8) * 1
      {&v, 20, 2},  // no varying element
      {&v, 27, 2},  // a partial element holds no reference
      {&v, 28, 3},
      {&f, 1000, 2},
      // Objects shorter than their fixed part never yield references beyond their bytes.
      {&v, 7, 1},
      {&v, 0, 0},
      {&f, 11, 1},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.d->number_of_references(r.size), r.refs) << r.d->name() << " " << r.size;
  }
}

TEST(ClassDescriptorFormat, FindComponentFollowsNestingLevels) {
  const dbs_class_descriptor d = nested_descriptor();
  EXPECT_EQ(d.find_component("a"), 0);
  EXPECT_EQ(d.find_component("a.b"), 1);
  EXPECT_EQ(d.find_component("a.c"), 2);
  EXPECT_EQ(d.find_component("b"), 3);  // the top-level b, not a.b
  EXPECT_EQ(d.find_component("c"), -1);
  EXPECT_EQ(d.find_component("a.x"), -1);
  EXPECT_EQ(d.find_component("b.x"), -1);  // b is no structure
  EXPECT_EQ(d.find_component("a.b.c"), -1);
  EXPECT_EQ(d.find_component(""), -1);
  EXPECT_EQ(make_descriptor("Empty", 0, 0, 0, 0).find_component("a"), -1);
}

TEST(ClassDescriptorFormat, RenamingRebuildsNamesAndOffsets) {
  dbs_class_descriptor d = nested_descriptor("Old");
  ASSERT_EQ(d.rename_class("LongerName"), descriptor_status::ok);
  ASSERT_EQ(d.rename_field(1, "renamed"), descriptor_status::ok);
  EXPECT_EQ(d.validate(), descriptor_status::ok);
  EXPECT_EQ(d.total_size(), 24u + 64 + std::string("LongerName a renamed c b ").size());
  EXPECT_STREQ(d.name(), "LongerName");
  const char* expected[] = {"a", "renamed", "c", "b"};
  for (size_t i = 0; i < 4; i++) EXPECT_STREQ(d.field_name(i), expected[i]);

  dbs_class_descriptor back;
  const auto b = d.pack();
  ASSERT_EQ(dbs_class_descriptor::unpack(b.data(), b.size(), &back), descriptor_status::ok);
  EXPECT_EQ(back, d);

  EXPECT_EQ(d.rename_field(4, "x"), descriptor_status::no_such_field);
  // Offsets are 16 bits: a names area that pushes one past 65535 is refused unchanged.
  const dbs_class_descriptor before = d;
  EXPECT_EQ(d.rename_class(std::string(70000, 'n')), descriptor_status::name_area_too_large);
  EXPECT_EQ(d, before);
}

}  // namespace
}  // namespace tarvo::memmgr_test
