// A small graph of objects of several classes for the objlens tests, stored in a real tarvod
// through the raw request interface: class layouts with every field type, arrays, nested
// structures and a varying part, and for every object the rows its page must show. Built and
// used by one thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "client/dbs_client_storage.h"
#include "protocol/object_record.h"
#include "protocol/transaction_body.h"

namespace tarvo::objlens::testing {

// A field of a test class: n = 0 is the varying component; a structure has parts.
struct field {
  std::uint16_t type;
  std::uint32_t size;  // stored size of one item (ignored for structures and references)
  std::uint32_t n;
  std::string name;
  // Empty for everything but a structure; the nesting here becomes the flat entry list of the
  // descriptor in class_of.
  std::vector<field> parts;
};

// The stored descriptor of a class with these fields.
inline dbs_class_descriptor class_of(const std::string& name, const std::vector<field>& fields) {
  // Walks the fields depth first, so a structure's entry stands directly before those of its
  // parts, and names grows in step with d.fields. Sizes of structures and references are worked
  // out here, which lets the class lists below give 0 for a structure.
  dbs_class_descriptor d;
  std::vector<std::string> names;
  // Appends the entries of one level; returns the stored size and references of one item of
  // the enclosing structure.
  struct sizes {
    // The bytes include those of the references: one item of dims in Item is 8 + 4 = 12 bytes with
    // no reference, one item of where in Catalog is 6 + 4 = 10 bytes with one.
    std::uint32_t bytes = 0, refs = 0;
  };
  // Held in a std::function because the lambda calls itself by name for nested structures.
  std::function<sizes(const std::vector<field>&)> level = [&](const std::vector<field>& fs) {
    sizes total;
    for (std::size_t k = 0; k < fs.size(); k++) {
      const field& f = fs[k];
      // Keeps an index and not a reference, because the recursive call pushes more entries and may
      // move the vector's storage.
      const std::size_t at = d.fields.size();
      d.fields.push_back({f.type, 0, f.size, f.n, 0});
      names.push_back(f.name);
      sizes one;
      if (f.type == fld_structure) {
        one = level(f.parts);
        // The size of a structure is known after its parts have been added, so it is filled in
        // afterwards.
        d.fields[at].size = one.bytes;
      } else if (f.type == fld_reference) {
        d.fields[at].size = 6;
        one = {6, 1};
      } else {
        one = {f.size, 0};
      }
      // At this point the entries of f and its parts are in place, so the current count is the
      // index of the next sibling. In Catalog, version is entry 22 and gets next 23, the entry of
      // where. The last field of a level keeps 0.
      if (k + 1 < fs.size()) d.fields[at].next = std::uint32_t(d.fields.size());
      // The varying component stays out of the fixed totals: Blob has a fixed size of 6 with one
      // reference and a varying size of 1. A second such field would overwrite these values, so a
      // class may have one at most, at the top level.
      if (f.n == 0) {
        d.varying_size = one.bytes;
        d.n_varying_refs = one.refs;
      } else {
        // A string or raw field adds its length prefix alone, 2 or 4 bytes. Item thus has a fixed
        // size of 6 + 6 + 4 + 2 + 2 * 12 = 42, and its records are longer by the characters of the
        // label.
        total.bytes += one.bytes * f.n;
        total.refs += one.refs * f.n;
      }
    }
    return total;
  };
  sizes fixed = level(fields);
  d.fixed_size = fixed.bytes;
  d.n_fixed_refs = fixed.refs;
  EXPECT_EQ(d.set_names(name, names), descriptor_status::ok);
  return d;
}

// The bytes of one object: references in their own area, everything else after them.
struct record_writer {
  // Two areas let the record functions write values in field order, even for references inside
  // structures; bytes() puts the references in front.
  std::vector<std::uint8_t> refs, data;
  record_writer& be(std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; i--) data.push_back(std::uint8_t(v >> (8 * i)));
    return *this;
  }
  record_writer& ref(std::uint16_t sid, std::uint32_t opid) {
    for (int i = 1; i >= 0; i--) refs.push_back(std::uint8_t(sid >> (8 * i)));
    for (int i = 3; i >= 0; i--) refs.push_back(std::uint8_t(opid >> (8 * i)));
    return *this;
  }
  // Copies the bit pattern into an integer so that it can be written highest byte first. The
  // argument's type picks the width, so a 4-byte field needs a float: -1.5f becomes BF C0 00 00.
  record_writer& real(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, 8);
    return be(b, 8);
  }
  record_writer& real(float v) {
    std::uint32_t b;
    std::memcpy(&b, &v, 4);
    return be(b, 4);
  }
  record_writer& text(const std::u16string& s) {
    be(s.size(), 2);
    for (char16_t c : s) be(c, 2);
    return *this;
  }
  // A length of 0xFFFF with no characters marks null, as distinct from the empty string of length
  // 0.
  record_writer& null_text() { return be(0xFFFF, 2); }
  record_writer& raw(const std::vector<std::uint8_t>& v) {
    be(v.size(), 4);
    data.insert(data.end(), v.begin(), v.end());
    return *this;
  }
  std::vector<std::uint8_t> bytes() const {
    std::vector<std::uint8_t> all = refs;
    all.insert(all.end(), data.begin(), data.end());
    return all;
  }
};

using rows = std::vector<std::pair<std::string, std::string>>;  // label, text shown

struct stored_object {
  std::string class_name;
  // Labels and values are the plain text a reader sees, without HTML escapes, so a comparison with
  // page source has to undo the escaping first.
  rows expected;
};

// The objects of the graph by opid (all in storage 0, root 0x10000 included).
class stored_graph {
 public:
  // Other code depends on this being 10: labels are built from one digit, persons refer to items 9
  // and 8, and blobs to items 0, 3 and 6.
  static constexpr int n_items = 10;

  // Registers the classes, allocates and commits every object. False (with a failure
  // recorded) when the server refused something.
  bool store(const std::string& address) {
    // Declared before the storage that holds a pointer to it, so it is destroyed after it.
    app a;
    dbs_client_storage s(&a, 0);
    s.connect_kind = sck_global;
    if (!s.open(address.c_str(), "builder", "")) return false;
    const cpid_t catalog = s.put_class(catalog_class()), item = s.put_class(item_class()),
                 blob = s.put_class(blob_class()), person = s.put_class(person_class());
    // A class id of 0 counts as a refusal; nothing has been allocated yet at this point.
    if (catalog == 0 || item == 0 || blob == 0 || person == 0) return false;
    // Sizes do not depend on the opids: build once with zeros to allocate.
    build();
    // The root is not allocated: its record is committed under this fixed opid with the Catalog
    // class.
    root_ = 0x10000;
    // Each size must match the record committed later. An item takes 12 bytes of references, 4 for
    // id, 14 for its 6-character label and 24 for dims, 54 in all; persons differ in size because
    // their texts do.
    for (int i = 0; i < n_items; i++) items_[i] = s.allocate(item, size_of(record_item(i)), 0, 0);
    for (int i = 0; i < 3; i++) blobs_[i] = s.allocate(blob, size_of(record_blob(i)), 0, 0);
    for (int i = 0; i < 2; i++) persons_[i] = s.allocate(person, size_of(record_person(i)), 0, 0);
    // Now that the opids are known, this drops the entries made under opid 0 and makes the
    // expected rows name the real references.
    build();
    std::vector<std::uint8_t> buf;
    // Has to come before the first add, which appends its record behind what this puts in the
    // buffer.
    s.begin_transaction_buffer(buf);
    auto add = [&buf](opid_t opid, cpid_t cpid, const record_writer& w) {
      std::vector<std::uint8_t> b = w.bytes();
      object_record_header h;
      // New objects carry the same flag as the root; the commit gets full contents for every one
      // of them.
      h.flags = trf_modified;
      h.opid = opid;
      h.cpid = cpid;
      h.size = std::uint32_t(b.size());
      append_object_record(buf, h, b.data());
    };
    add(root_, catalog, record_catalog());
    for (int i = 0; i < n_items; i++) add(items_[i], item, record_item(i));
    for (int i = 0; i < 3; i++) add(blobs_[i], blob, record_blob(i));
    for (int i = 0; i < 2; i++) add(persons_[i], person, record_person(i));
    const sid_t sids[] = {0};
    std::uint32_t tid = 0;
    // One storage takes part, so one sid is passed. Any result other than 1 counts as failure, and
    // the connection is closed before the outcome is returned.
    const bool ok = s.commit_coordinator(1, sids, buf, tid) == 1;
    s.close();
    return ok;
  }

  const std::map<opid_t, stored_object>& objects() const { return objects_; }

 private:
  // The callbacks do nothing: store() keeps no cached objects to invalidate and takes its outcome
  // from return values.
  struct app : dbs_application {
    void invalidate(sid_t, opid_t) override {}
    void disconnected(sid_t) override {}
    void login_refused(sid_t) override {}
    void receive_message(std::uint32_t) override {}
  };

  static std::uint32_t size_of(const record_writer& w) {
    return std::uint32_t(w.refs.size() + w.data.size());
  }
  // The text of a reference as a page shows it, with the opid in hexadecimal; the storage is fixed
  // at 0 because the whole graph lives there.
  static std::string ref_text(opid_t opid) {
    char b[32];
    std::snprintf(b, sizeof b, "0:%x", unsigned(opid));
    return opid == 0 ? "NIL" : b;
  }

  // The order of these fields, of the values in record_catalog and of the lines in rows_catalog
  // must agree; a field added here needs a change in all three.
  static dbs_class_descriptor catalog_class() {
    return class_of(
        "Catalog",
        {{fld_reference, 6, 1, "first", {}},
         {fld_reference, 6, 3, "blobs", {}},
         {fld_reference, 6, 1, "none", {}},
         {fld_signed_integer, 1, 1, "i8", {}},
         {fld_signed_integer, 2, 1, "i16", {}},
         {fld_signed_integer, 4, 1, "i32", {}},
         {fld_signed_integer, 8, 1, "i64", {}},
         {fld_unsigned_integer, 1, 1, "u8", {}},
         {fld_unsigned_integer, 2, 1, "u16", {}},
         {fld_unsigned_integer, 4, 1, "u32", {}},
         {fld_unsigned_integer, 8, 1, "u64", {}},
         {fld_real, 4, 1, "f32", {}},
         {fld_real, 8, 1, "f64", {}},
         {fld_signed_integer, 1, 8, "code", {}},
         {fld_signed_integer, 1, 1, "mark", {}},
         {fld_signed_integer, 4, 4, "runs", {}},
         {fld_unsigned_integer, 2, 3, "same", {}},
         {fld_string, 2, 1, "title", {}},
         {fld_string, 2, 1, "missing", {}},
         {fld_raw_binary, 4, 1, "bytes", {}},
         {fld_raw_binary, 4, 1, "empty", {}},
         {fld_structure, 0, 1, "meta",
          {{fld_signed_integer, 4, 1, "version", {}},
           {fld_structure, 0, 2, "where",
            {{fld_reference, 6, 1, "owner", {}}, {fld_unsigned_integer, 2, 2, "zip", {}}}}}}});
  }
  record_writer record_catalog() {
    record_writer w;
    // These five references belong to first, the three blobs and none; the owners inside
    // meta.where follow them in the reference area.
    w.ref(0, items_[0]);
    for (int i = 0; i < 3; i++) w.ref(0, blobs_[i]);
    w.ref(0, 0);
    w.be(0x80, 1).be(std::uint16_t(-12345), 2).be(std::uint32_t(-2147483647), 4);
    w.be(0x8000000000000000ull, 8);
    w.be(0xFE, 1).be(0xFFFF, 2).be(0x89ABCDEF, 4).be(0xFFFFFFFFFFFFFFFEull, 8);
    w.real(-1.5f).real(3.141592653589793);
    // The field code has 8 bytes, so abc is padded with five zeros and shown up to the first of
    // them. The next byte is mark, shown with its code 3C.
    w.be('a', 1).be('b', 1).be('c', 1);
    for (int i = 0; i < 5; i++) w.be(0, 1);
    w.be('<', 1);
    w.be(5, 4).be(5, 4).be(5, 4).be(7, 4);
    w.be(9, 2).be(9, 2).be(9, 2);
    w.text(u"Gr\u00fc<b>&\"ok\"");
    w.null_text();
    w.raw({0x00, 0x01});
    w.raw({});
    w.be(3, 4);
    for (int k = 0; k < 2; k++) {
      w.ref(0, persons_[k]);
      // The two zip values differ, so both rows appear: 0x100 and 0x200 for the first place, 0x101
      // and 0x201 for the second.
      w.be(0x100 + k, 2).be(0x200 + k, 2);
    }
    return w;
  }
  rows rows_catalog() const {
    rows r = {{"first", ref_text(items_[0])}};
    // The blobs have different opids, so no run is folded and each gets its own row.
    for (int i = 0; i < 3; i++) r.push_back({"blobs[" + std::to_string(i) + "]", ref_text(blobs_[i])});
    r.insert(r.end(), {{"none", "NIL"},
                       {"i8", "-128"},
                       {"i16", "-12345"},
                       {"i32", "-2147483647"},
                       {"i64", "-9223372036854775808"},
                       {"u8", "0xfe"},
                       {"u16", "0xffff"},
                       {"u32", "0x89abcdef"},
                       {"u64", "fffffffffffffffe"},
                       {"f32", "-1.500000"},
                       {"f64", "3.141593"},
                       {"code", "\"abc\""},
                       {"mark", "'<'(3C)"},
                       {"runs[0]", "5"},
                       {"...", "..."},
                       {"runs[3]", "7"},
                       {"same[0]", "0x9"},
                       {"same[2]", "..."},
                       {"title", "\"Gr\\u00FC<b>&\"ok\"\""},
                       {"missing", "null"},
                       {"bytes", "{0x00,0x01}"},
                       {"empty", "{}"},
                       {"meta.version", "3"}});
    for (int k = 0; k < 2; k++) {
      const std::string p = "meta.where[" + std::to_string(k) + "].";
      char a[16], b[16];
      std::snprintf(a, sizeof a, "0x%x", 0x100 + k);
      std::snprintf(b, sizeof b, "0x%x", 0x200 + k);
      r.insert(r.end(), {{p + "owner", ref_text(persons_[k])}, {p + "zip[0]", a}, {p + "zip[1]", b}});
    }
    return r;
  }

  static dbs_class_descriptor item_class() {
    return class_of("Item", {{fld_reference, 6, 1, "next", {}},
                             {fld_reference, 6, 1, "home", {}},
                             {fld_signed_integer, 4, 1, "id", {}},
                             {fld_string, 2, 1, "label", {}},
                             {fld_structure, 0, 2, "dims",
                              {{fld_real, 8, 1, "w", {}}, {fld_real, 4, 1, "h", {}}}}});
  }
  record_writer record_item(int i) {
    record_writer w;
    // The items form a chain through next, ending in NIL at the last one, and each points back to
    // the root.
    w.ref(0, i + 1 < n_items ? items_[i + 1] : 0).ref(0, root_);
    w.be(std::uint32_t(i), 4);
    std::u16string label = u"item ";
    label += char16_t(u'0' + i);
    w.text(label);
    // Item 3 gets w = 3.5 and 4.5 and h = 6 in both elements. The cast to float selects the 4-byte
    // form that h needs.
    for (int k = 0; k < 2; k++) w.real(i + 0.5 + k).real(float(2 * i));
    return w;
  }
  rows rows_item(int i) const {
    rows r = {{"next", ref_text(i + 1 < n_items ? items_[i + 1] : 0)},
              {"home", ref_text(root_)},
              {"id", std::to_string(i)},
              {"label", "\"item " + std::to_string(i) + "\""}};
    for (int k = 0; k < 2; k++) {
      char w[32], h[32];
      // Six decimals, as on the page: 3.5 becomes 3.500000.
      std::snprintf(w, sizeof w, "%f", i + 0.5 + k);
      std::snprintf(h, sizeof h, "%f", double(2 * i));
      const std::string p = "dims[" + std::to_string(k) + "].";
      r.insert(r.end(), {{p + "w", w}, {p + "h", h}});
    }
    return r;
  }

  // A reference and a varying array of 1-byte unsigned values.
  static dbs_class_descriptor blob_class() {
    return class_of("Blob", {{fld_reference, 6, 1, "owner", {}}, {fld_unsigned_integer, 1, 0, "data", {}}});
  }
  // One blob for each way of showing bytes: printable text, a folded run of three equal values,
  // and a single value. The element count is not stored but follows from the record size, for blob
  // 0 (9 - 6) / 1 = 3.
  static std::vector<std::uint8_t> blob_data(int i) {
    if (i == 0) return {'h', 'i', '!'};
    if (i == 1) return {1, 1, 1, 2};
    return {200};
  }
  record_writer record_blob(int i) {
    record_writer w;
    w.ref(0, items_[3 * i]);
    for (std::uint8_t b : blob_data(i)) w.be(b, 1);
    return w;
  }
  rows rows_blob(int i) const {
    rows r = {{"owner", ref_text(items_[3 * i])}};
    if (i == 0) r.push_back({"data", "\"hi!\""});
    if (i == 1) r.insert(r.end(), {{"data[0]", "0x1"}, {"...", "..."}, {"data[3]", "0x2"}});
    // A varying part with one element is labelled without an index.
    if (i == 2) r.push_back({"data", "0xc8"});
    return r;
  }

  static dbs_class_descriptor person_class() {
    return class_of("Person", {{fld_reference, 6, 1, "likes", {}},
                               {fld_string, 2, 1, "name", {}},
                               {fld_raw_binary, 4, 1, "note", {}}});
  }
  record_writer record_person(int i) {
    record_writer w;
    w.ref(0, items_[9 - i]);
    w.text(i == 0 ? u"<b>" : u"Ann & Bob");
    // The first note ends in a zero byte and is shown as text; the second starts with 0xff, which
    // is not printable, so its bytes are listed.
    w.raw(i == 0 ? std::vector<std::uint8_t>{'o', 'k', 0} : std::vector<std::uint8_t>{0xff, 'a'});
    return w;
  }
  rows rows_person(int i) const {
    return {{"likes", ref_text(items_[9 - i])},
            {"name", i == 0 ? "\"<b>\"" : "\"Ann & Bob\""},
            {"note", i == 0 ? "\"ok\"" : "{0xff,0x61}"}};
  }

  // Derives the expected rows from the opid members, so it must run again whenever those change.
  // Clearing first matters because the map is keyed by opid and would keep entries under the old
  // ones.
  void build() {
    objects_.clear();
    objects_[root_] = {"Catalog", rows_catalog()};
    for (int i = 0; i < n_items; i++) objects_[items_[i]] = {"Item", rows_item(i)};
    for (int i = 0; i < 3; i++) objects_[blobs_[i]] = {"Blob", rows_blob(i)};
    for (int i = 0; i < 2; i++) objects_[persons_[i]] = {"Person", rows_person(i)};
  }

  opid_t root_ = 0x10000;
  // Zero until store() has allocated the objects; ref_text shows such a reference as NIL.
  opid_t items_[n_items] = {};
  opid_t blobs_[3] = {};
  opid_t persons_[2] = {};
  std::map<opid_t, stored_object> objects_;
};

}  // namespace tarvo::objlens::testing
