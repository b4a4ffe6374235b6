// Object model over a database connected to a scripted server: references that load on
// demand, cmd_throw/cmd_forget owed to the server, prefetched records, invalidations that
// cross a load, private copies, reloading, conversion of stored classes, making objects
// persistent and bulk allocation; and the database configuration file.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "protocol/byte_order.h"
#include "protocol/object_record.h"
#include "protocol/request_bodies.h"
#include "client/dbs_client_storage.h"
#include "scripted_server.h"
#include "support/console.h"
#include "tarvo/class.h"
#include "tarvo/database.h"
#include "testutil/temp_dir.h"

#pragma GCC diagnostic ignored "-Winvalid-offsetof"

namespace tarvo {
namespace {

using testing::received_request;
using testing::scripted_server;

// A node packs into 10 bytes, 6 for the reference and 4 for the value. In memory next is a bare
// handle pointer, so code that assigns it must also raise the handle's access count itself.
class node : public object {
 public:
  struct hnd* next;
  std::int32_t value;
};

// The descriptor gives the library each field's offset and size. Its packed form,
// dbs_desc->pack(), is also what the scripted server returns as a stored class, so a node stored
// under that cpid matches the program's layout exactly.
class_descriptor node_class("node", sizeof(node), nullptr, &construct_instance<node>,
                            {{"next", sizeof(hnd*), 1, std::ptrdiff_t(offsetof(node, next)), fld_reference},
                             {"value", 4, 1, std::ptrdiff_t(offsetof(node, value)), fld_signed_integer}});

class leaf : public object {
 public:
  std::int16_t v;
};
class_descriptor leaf_class("leaf", sizeof(leaf), nullptr, &construct_instance<leaf>,
                            {{"v", 2, 1, std::ptrdiff_t(offsetof(leaf, v)), fld_signed_integer}});

using testing::header;

// Packs a node's fields as a record carries them, big-endian: two bytes of storage id (0), four of
// opid, four of value. node_data(0x10002, 41) gives 00 00 00 01 00 02 00 00 00 29. An opid of 0 is
// a null reference.
std::vector<std::uint8_t> node_data(opid_t next, std::int32_t value) {
  std::vector<std::uint8_t> d(10);
  put_be16(d.data(), 0);
  put_be32(d.data() + 2, next);
  put_be32(d.data() + 6, std::uint32_t(value));
  return d;
}

// A storage the scripted server plays: objects by opid, classes by cpid.
struct fake_storage {
  // Held by serve() for a whole request, so the counters and maps stay consistent while one reply
  // is built.
  std::mutex m;
  std::map<opid_t, std::pair<cpid_t, std::vector<std::uint8_t>>> objects;
  std::map<cpid_t, std::vector<std::uint8_t>> classes;
  std::map<opid_t, std::vector<opid_t>> extra;      // records added to a load reply
  std::map<opid_t, opid_t> invalidate_first;       // load of key: value invalidated before the reply
  // The first cpid given to a registered class. It lies above the cpids the tests preset (2, 3 and
  // 4), so a copy that carries 10 proves that a put_class took place.
  cpid_t next_cpid = 10;
  // Starts beyond the preset objects at 0x10001 and up, so a newly allocated opid cannot collide
  // with one of them.
  opid_t next_opid = 0x20000;
  std::uint8_t alloc_reply = cmd_location;  // another command plays a server out of step

  void serve(scripted_server& s, const received_request& r) {
    std::lock_guard<std::mutex> guard(m);
    switch (r.header.cmd) {
      case cmd_load: {
        // The object that missed is named in the request's own header; further wanted objects
        // follow as packed 16-byte requests in the tail. A tail of 16 bytes therefore means two
        // objects in all.
        std::vector<opid_t> wanted{r.header.arg4};
        for (std::size_t i = 0; i < r.tail.size(); i += 16)
          wanted.push_back(dbs_request::unpack(r.tail.data() + i).arg4);
        std::vector<std::uint8_t> body;
        for (opid_t o : wanted) {
          // Sent at once, while the reply is still being collected, so on the connection the
          // invalidation precedes the object it concerns.
          if (invalidate_first.count(o)) s.send(header(cmd_invalidate, 0, 0, invalidate_first[o]));
          add(body, o);
          // Only one level is followed: the extras of an extra are not added. Indexing creates an
          // empty list for an opid without extras, which adds nothing.
          for (opid_t e : extra[o]) add(body, e);
        }
        s.send(header(cmd_object, 0, 0, std::uint32_t(body.size())), body.data(), body.size());
        break;
      }
      case cmd_get_class: {
        // An unknown cpid creates an empty entry here, so the client gets a class reply with no
        // body. The test of unreadable records relies on this for cpid 9.
        std::vector<std::uint8_t>& c = classes[r.header.arg2];
        s.send(header(cmd_class, 0, 0, std::uint32_t(c.size())), c.data(), c.size());
        break;
      }
      case cmd_put_class:
        // The descriptor is stored under the current number before the reply below hands that
        // number out and advances it.
        classes[next_cpid] = r.tail;
        s.send(header(cmd_class_id, 0, next_cpid++));
        break;
      case cmd_alloc:
        // The opid is used up even when alloc_reply has been changed to some other command.
        s.send(header(alloc_reply, 0, 0, next_opid++));
        break;
      case cmd_bulk_alloc: {
        std::vector<std::uint32_t> opids;
        // arg8 is the number of opids the client wants; they are handed out consecutively, so a
        // first request for 2 yields 0x20000 and 0x20001.
        for (std::uint32_t i = 0; i < r.header.arg8; i++) opids.push_back(next_opid++);
        std::vector<std::uint8_t> body = encode_u32_list(opids);
        s.send(header(cmd_opids, 0, 0, std::uint32_t(body.size())), body.data(), body.size());
        break;
      }
      // Throws, forgets and logouts get no answer. A test that checks for them may have to wait
      // until the server has received them, and one that makes another kind of request has to send
      // the reply itself.
      default:
        break;
    }
  }

  // Appends one record. For an opid that is not in the store the header keeps its default cpid and
  // size and no data follows, which is how the client learns that the object does not exist.
  void add(std::vector<std::uint8_t>& body, opid_t o) {
    object_record_header rh;
    rh.opid = o;
    auto it = objects.find(o);
    if (it != objects.end()) {
      rh.cpid = it->second.first;
      rh.size = std::uint32_t(it->second.second.size());
    }
    append_object_record(body, rh, it != objects.end() ? it->second.second.data() : nullptr);
  }
};

class test_database : public database {
 public:
  // Closed here, while disconnected is still this class's: the receiver of a connection
  // cut by the client may be calling it.
  ~test_database() override { close(); }
  void disconnected(sid_t sid) override { lost.push_back(sid); }
  std::vector<sid_t> lost;
};

// The member order matters: db is destroyed first and closes its connection while the server still
// runs, and the store goes last because the server's handler uses it.
struct connected_database {
  fake_storage store;
  scripted_server server;
  testutil::temp_dir dir{"client_db"};
  test_database db;

  connected_database() {
    store.classes[2] = node_class.dbs_desc->pack();
    // The two preset objects form a chain: 0x10001 refers to 0x10002, whose own reference is null.
    store.objects[0x10001] = {2, node_data(0x10002, 41)};
    store.objects[0x10002] = {2, node_data(0, 42)};
    server.start([this](scripted_server& s, const received_request& r) { store.serve(s, r); });
    std::string cfg = dir.file("db.cfg");
    // The first line is the number of storages, then comes one "sid:address" line per storage. The
    // temporary stream closes at the end of the statement, so the file is complete before open()
    // reads it.
    std::ofstream(cfg) << "1\n0:" << server.address() << "\n";
    EXPECT_TRUE(db.open(cfg.c_str(), "u", "p"));
  }
  obj_storage* storage() { return db.get_storage(0); }
  // The commands received so far, in order. The login is not among them: after a fresh connection
  // the first entry is the test's own first request.
  std::vector<std::uint8_t> commands() {
    std::vector<std::uint8_t> out;
    for (const received_request& r : server.requests()) out.push_back(r.header.cmd);
    return out;
  }
};

TEST(ObjectModel, ReferenceLoadsOnDemandAndTheLastReleaseForgetsOnce) {
  connected_database c;
  ref r;
  c.db.get_object(0, 0x10001, r);
  EXPECT_FALSE(copy_present(r.handle())) << "taking the handle does not load";
  node* n = static_cast<node*>(r.get());
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->value, 41);
  EXPECT_EQ(n->cpid, 2);
  EXPECT_TRUE(n->state & object_header::persistent);
  ASSERT_NE(n->next, nullptr);
  EXPECT_EQ(n->next->opid, 0x10002u);
  EXPECT_EQ(n->next->access, 1) << "the field holds a counted reference";
  EXPECT_FALSE(copy_present(n->next)) << "referenced objects are not loaded";
  hnd* h = r.handle();
  {
    // The copy is removed under the object lock while r still holds the handle. The handle
    // therefore survives with the thrown mark in place of an object, and the forget is owed only
    // once r lets go.
    object_lock_guard guard;
    n->remove();  // what the cache does when it evicts the copy
  }
  EXPECT_TRUE(is_sentinel(h->obj, hs_thrown));
  EXPECT_EQ(find_handle(c.storage(), 0x10002), nullptr) << "released with the copy";
  r.reset();
  // Neither the throw nor the forget is answered, so their arrival has to be awaited before the
  // list is compared. No request is made for 0x10002, which was only referred to and never loaded.
  ASSERT_TRUE(c.server.wait_for(4));
  auto reqs = c.server.requests();
  EXPECT_EQ(c.commands(), (std::vector<std::uint8_t>{cmd_load, cmd_get_class, cmd_throw, cmd_forget}));
  EXPECT_EQ(reqs[0].header, header(cmd_load, 0, lf_prefetch, 0x10001)) << "prefetch by default";
  EXPECT_EQ(reqs[3].header, header(cmd_forget, 0, 0, 0x10001));
  EXPECT_EQ(find_handle(c.storage(), 0x10001), nullptr);
}

TEST(ObjectModel, PrefetchedRecordsAreEnteredWithoutAFurtherRequest) {
  connected_database c;
  c.store.extra[0x10001] = {0x10002};
  c.db.set_prefetch(true);
  ref r;
  c.db.get_object(0, 0x10001, r);
  node* n = static_cast<node*>(r.get());
  ASSERT_NE(n, nullptr);
  ASSERT_TRUE(copy_present(n->next));
  EXPECT_EQ(static_cast<node*>(n->next->obj)->value, 42);
  ref second(n->next);
  EXPECT_EQ(second.get(), n->next->obj);
  EXPECT_EQ(c.server.requests()[0].header, header(cmd_load, 0, lf_prefetch, 0x10001));
  // One load and one class request cover both objects, since the two records share cpid 2.
  EXPECT_EQ(c.commands(), (std::vector<std::uint8_t>{cmd_load, cmd_get_class}));
}

// With prefetch a load that misses also asks for what earlier replies referred to and did
// not bring (newest first); one of those that no longer exists does not fail the load.
// Without prefetch only the missing object is asked for.
TEST(ObjectModel, AMissAlsoAsksForReferencesThatEarlierRepliesLeftOpen) {
  for (const bool prefetch : {true, false}) {
    SCOPED_TRACE(prefetch);
    connected_database c;
    c.db.set_prefetch(prefetch);
    // The first reply brings 0x10001 and 0x10005. These refer to 0x10002 and 0x10006, neither of
    // which came along, so both are open when the second load is made.
    c.store.extra[0x10001] = {0x10005};
    c.store.objects[0x10005] = {2, node_data(0x10006, 45)};  // 0x10006 does not exist
    ref r;
    c.db.get_object(0, 0x10001, r);
    node* n = static_cast<node*>(r.get());
    ASSERT_NE(n, nullptr);
    ref second(n->next);
    ASSERT_NE(second.get(), nullptr) << "the missing object arrives";
    EXPECT_EQ(static_cast<node*>(second.get())->value, 42);
    std::vector<received_request> loads;
    for (const received_request& q : c.server.requests())
      if (q.header.cmd == cmd_load) loads.push_back(q);
    ASSERT_EQ(loads.size(), 2u);
    const std::uint16_t flags = prefetch ? lf_prefetch : 0;
    // The last argument counts the requests in the tail. With prefetch it is 1, for 0x10006; the
    // missing object 0x10002 stays in the header and is not counted.
    EXPECT_EQ(loads[1].header, header(cmd_load, 0, flags, 0x10002, prefetch ? 1 : 0));
    if (prefetch) {
      ASSERT_EQ(loads[1].tail.size(), dbs_request::wire_size);
      EXPECT_EQ(dbs_request::unpack(loads[1].tail.data()).arg4, 0x10006u);
    }
  }
}

TEST(ObjectModel, InvalidationThatCrossesTheLoadMarksTheNewCopy) {
  connected_database c;
  // The invalidation names the very object being loaded and arrives before any copy exists, so the
  // client has to remember it until the record is unpacked.
  c.store.invalidate_first[0x10002] = 0x10002;
  ref r;
  c.db.get_object(0, 0x10002, r);
  object* o = r.get();
  ASSERT_NE(o, nullptr);
  EXPECT_TRUE(o->state & object_header::invalidated);
  EXPECT_TRUE(o->state & object_header::persistent);
  // An invalidation of a copy that is present only marks it (no metaobject here).
  ref other;
  c.db.get_object(0, 0x10001, other);
  ASSERT_NE(other.get(), nullptr);
  // Both messages travel on one connection and are read in order. Once get_used_size() has its
  // reply, the invalidation before it has been handled, and the check below needs no wait.
  c.server.send(header(cmd_invalidate, 0, 0, 0x10001));
  c.server.send(header(cmd_location, 0, 0, 0, 1));  // lets the next exchange return
  (void)c.storage()->storage->get_used_size();
  EXPECT_TRUE(other.get()->state & object_header::invalidated);
}

// The server may invalidate an object it has just put into a load's cluster before the
// reply is unpacked, while this client has no handle for it yet: the copy the reply brings
// is stale and must be marked so.
TEST(ObjectModel, InvalidationOfAPrefetchedObjectThatCrossesTheLoadMarksItsCopy) {
  connected_database c;
  c.store.extra[0x10001] = {0x10002};
  // The key is the requested object and the value the prefetched one: loading 0x10001 first
  // announces that 0x10002 is stale. Only the copy of 0x10002 may end up marked.
  c.store.invalidate_first[0x10001] = 0x10002;
  ref r;
  c.db.get_object(0, 0x10001, r);
  node* n = static_cast<node*>(r.get());
  ASSERT_NE(n, nullptr);
  EXPECT_FALSE(n->state & object_header::invalidated);
  ASSERT_TRUE(copy_present(n->next));
  EXPECT_TRUE(static_cast<object*>(n->next->obj)->state & object_header::invalidated);
  EXPECT_TRUE(c.storage()->invalidated_in_flight.empty()) << "forgotten once no load is out";
}

TEST(ObjectModel, PrivateCopyHasNoOpidAndIsNotInTheTable) {
  connected_database c;
  ref r;
  c.db.get_object(0, 0x10001, r);
  ASSERT_NE(r.get(), nullptr);
  object* copy = r.get()->get_copy();
  ASSERT_NE(copy, nullptr);
  // Holds the copy's handle, so that the copy lives through the checks and is released at the end
  // of the test.
  ref keep(copy);
  EXPECT_NE(copy, r.get());
  EXPECT_EQ(copy->hnd->opid, 0u);
  EXPECT_EQ(find_handle(c.storage(), 0x10001), r.handle());
  EXPECT_EQ(static_cast<node*>(copy)->value, 41);
  // Index 2, because the ordinary load and its class request came first.
  EXPECT_EQ(c.server.requests()[2].header, header(cmd_load, 0, lf_copy, 0x10001));
}

TEST(ObjectModel, ReloadReplacesTheInstanceBehindTheSameHandle) {
  connected_database c;
  ref r;
  c.db.get_object(0, 0x10001, r);
  node* old = static_cast<node*>(r.get());
  ASSERT_NE(old, nullptr);
  // The new version has a null reference as well as a new value, so the handle of 0x10002 has to
  // disappear along with the old instance.
  c.store.objects[0x10001] = {2, node_data(0, 77)};
  // Declared after r and c, so the lock is released before the reference is dropped and the
  // database closes.
  object_lock_guard guard;
  // The two flags should fare differently: fixed moves over to the new instance, while reloading
  // is cleared when the load is done.
  old->state |= object_header::fixed | object_header::reloading;
  ASSERT_TRUE(c.storage()->load(r.handle(), 0));
  node* fresh = static_cast<node*>(r.handle()->obj);
  ASSERT_NE(fresh, old);  // the old instance is deleted (ASan checks nobody uses it)
  EXPECT_EQ(fresh->value, 77);
  EXPECT_EQ(fresh->hnd, r.handle());
  EXPECT_EQ(fresh->state & (object_header::fixed | object_header::reloading), object_header::fixed);
  EXPECT_EQ(find_handle(c.storage(), 0x10002), nullptr) << "the old copy's references went";
  // The test set this flag itself, so it takes it off again before the reference and the database
  // go.
  fresh->state &= ~object_header::fixed;
}

TEST(ObjectModel, StoredClassesAreResolvedAndOlderLayoutsConverted) {
  connected_database c;
  // Class 3 is an older "node" (value was 16 bits), class 4 is "leaf" as the program has it.
  {
    class_descriptor old_node("node_v1", 0, nullptr, nullptr, {});
    dbs_class_descriptor d;
    // Six bytes of reference and two of integer, against the ten bytes of the program's node.
    d.fixed_size = 8;
    d.n_fixed_refs = 1;
    d.fields = {{fld_reference, 0, 6, 1, 1}, {fld_signed_integer, 0, 2, 1, 0}};
    // The names match those of the program's class, although the layout differs.
    ASSERT_EQ(d.set_names("node", {"next", "value"}), descriptor_status::ok);
    c.store.classes[3] = d.pack();
  }
  c.store.classes[4] = leaf_class.dbs_desc->pack();
  std::vector<std::uint8_t> old_data(8, 0);
  // The reference stays zero and so null. The 16-bit value 0xFFFE is -2, and widening it to 32
  // bits has to keep the sign: a plain copy of the bits would read 65534.
  put_be16(old_data.data() + 6, 0xFFFE);
  c.store.objects[0x10005] = {3, old_data};
  c.store.objects[0x10006] = {4, {0, 9}};
  ref a, b;
  c.db.get_object(0, 0x10005, a);
  c.db.get_object(0, 0x10006, b);
  node* n = static_cast<node*>(a.get());
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->value, -2);
  EXPECT_EQ(n->cpid, 10) << "the current layout was registered and the copy carries its cpid";
  ASSERT_NE(b.get(), nullptr);
  EXPECT_EQ(b.get()->cpid, 4) << "an equal stored descriptor needs no new cpid";
  // Class 3 differs from the program's node, so its load is followed by a registration. Class 4
  // equals the program's leaf and needs only the class request.
  EXPECT_EQ(c.commands(), (std::vector<std::uint8_t>{cmd_load, cmd_get_class, cmd_put_class, cmd_load,
                                                      cmd_get_class}));
  EXPECT_EQ(c.storage()->get_cpid(&node_class), 10);
  // A stored layout that differs gets a descriptor of its own that points to the program's class.
  // An equal one resolves to the program's descriptor itself, as cpid 2 does in the concurrent
  // test.
  EXPECT_EQ(c.storage()->resolve_cpid(3)->program, &node_class);
}

TEST(ObjectModel, UnreadableRecordsFailTheLoadAndLeaveNoCopy) {
  connected_database c;
  c.store.objects[0x10007] = {2, {1, 2, 3}};    // shorter than a node
  c.store.objects[0x10008] = {9, {}};           // class the server cannot describe
  ref a, b, missing;
  c.db.get_object(0, 0x10007, a);
  c.db.get_object(0, 0x10008, b);
  c.db.get_object(0, 0x10009, missing);         // no such object: cpid 0 in the reply
  EXPECT_EQ(a.get(), nullptr);
  EXPECT_EQ(b.get(), nullptr);
  EXPECT_EQ(missing.get(), nullptr);
  // A record that cannot be read fails only its own load. An entry in lost would mean that the
  // library had reported storage 0 as disconnected.
  EXPECT_TRUE(c.db.lost.empty()) << "the connection stays";
}

// A node attached to storage 0 of `c` whose `next` is a new transient node, with the object
// lock held: packing the parent has to make the child persistent too.
struct parent_with_child {
  explicit parent_with_child(connected_database& c)
      : parent(create_object(&node_class)),
        child(create_object(&node_class)),
        keep_parent(parent),
        keep_child(child) {
    parent->attach_to_storage(&c.db, 0);
    // The lock is taken only here, after attach_to_storage() has run without it; the optional lets
    // the constructor body choose that moment.
    guard.emplace();
    // A plain pointer assignment counts nothing, so the count is raised by hand on the next line.
    static_cast<node*>(parent)->next = child->hnd;
    child->hnd->access++;  // the field's reference
  }
  object* parent;
  object* child;
  ref keep_parent, keep_child;
  // Declared last and so destroyed first: the lock is free again before keep_parent and keep_child
  // drop their references.
  std::optional<object_lock_guard> guard;
};

TEST(ObjectModel, PackingMakesReferencedTransientObjectsPersistent) {
  connected_database c;
  parent_with_child pc(c);
  object* parent = pc.parent;
  object* child = pc.child;
  ASSERT_TRUE(make_object_persistent(parent->hnd, nullptr));
  EXPECT_EQ(parent->hnd->opid, 0x20000u);
  // Room for the 16-byte record header and the packed fields after it. The first field, next, is
  // therefore read back at offset 16.
  std::vector<std::uint8_t> rec(16 + node_class.packed_size(parent));
  // pack() calls back for a referenced object that has no opid yet and writes the reference
  // afterwards, so the record already holds the opid 0x20001 assigned inside the callback.
  node_class.pack(rec.data(), parent->hnd, [&](hnd* h, hnd* p) {
    EXPECT_EQ(h, child->hnd);
    EXPECT_TRUE(make_object_persistent(h, p->storage));
  });
  EXPECT_EQ(child->hnd->opid, 0x20001u);
  EXPECT_EQ(child->hnd->storage, c.storage());
  EXPECT_EQ(object_reference::unpack(rec.data() + 16), (object_reference{0, 0x20001}));
  EXPECT_EQ(find_handle(c.storage(), 0x20001), child->hnd);
  auto reqs = c.server.requests();
  ASSERT_EQ(reqs.size(), 3u) << "node's cpid was not known: one put_class, then allocations";
  EXPECT_EQ(reqs[0].header.cmd, cmd_put_class);
  // The two tens are unrelated: 10 is the first cpid the fake server hands out, and 10 is also a
  // node's packed size, 6 + 4.
  EXPECT_EQ(reqs[1].header, header(cmd_alloc, 0, 10, 10)) << "the new cpid and the packed size";
  EXPECT_EQ(reqs[2].header, header(cmd_alloc, 0, 10, 10));
}

TEST(ObjectModel, UnexpectedReplyToAnAllocationWhilePackingLeavesANullReference) {
  connected_database c;
  parent_with_child pc(c);
  object* parent = pc.parent;
  object* child = pc.child;
  ASSERT_TRUE(make_object_persistent(parent->hnd, nullptr));
  // Changed only after the parent has its opid and the class its cpid, so the first request to
  // meet the wrong reply is the child's allocation.
  c.store.alloc_reply = cmd_transaction_status;
  // Filled with 0xEE so that the zero reference checked below must have been written by pack() and
  // cannot be left over from the buffer.
  std::vector<std::uint8_t> rec(16 + node_class.packed_size(parent), 0xEE);
  // Starts as true, so the check below also proves that the callback ran.
  bool persisted = true;
  node_class.pack(rec.data(), parent->hnd, [&](hnd* h, hnd* p) {
    persisted = make_object_persistent(h, p->storage);
  });
  EXPECT_FALSE(persisted);
  EXPECT_EQ(child->hnd->opid, 0u);
  EXPECT_EQ(object_reference::unpack(rec.data() + 16), (object_reference{0, 0}));
  EXPECT_FALSE(c.storage()->connected()) << "a server out of step is cut off";
}

TEST(ObjectModel, BulkAllocationReservesAndReportsInBatches) {
  connected_database c;
  // With batches of two, the first allocate() fetches 0x20000 and 0x20001 and the second is served
  // without a request.
  c.db.set_bulk_allocation(2);
  object_lock_guard guard;
  obj_storage* s = c.storage();
  EXPECT_EQ(s->allocate(2, 10, 0, nullptr), 0x20000u);
  EXPECT_EQ(s->allocate(2, 20, 1, nullptr), 0x20001u);
  s->deallocate(0x20001);  // handed out last: given back for the next allocation
  // Takes over the returned opid, and its class 3 and size 30 replace the class 2 and size 20
  // noted for it before.
  EXPECT_EQ(s->allocate(3, 30, 1, nullptr), 0x20001u);
  // The batch is used up, so this call fetches the next one, and the same request reports how the
  // previous two opids were used. Its own size, 40, is not part of that report.
  EXPECT_EQ(s->allocate(2, 40, 0, nullptr), 0x20002u);
  auto reqs = c.server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header, header(cmd_bulk_alloc, 0, 0, 0, 2));
  EXPECT_EQ(reqs[1].header, header(cmd_bulk_alloc, 1, 0, 2, 2));
  bulk_alloc_body body;
  ASSERT_EQ(decode_bulk_alloc(reqs[1].header, reqs[1].tail.data(), reqs[1].tail.size(), body), ps_ok);
  // The top bit marks an allocation whose third argument was 1: size 30 is sent as 0x8000001E,
  // while size 10, allocated with 0, goes unchanged.
  EXPECT_EQ(body.sizes, (std::vector<std::uint32_t>{10, 0x80000000u | 30}));
  EXPECT_EQ(body.cpids, (std::vector<std::uint16_t>{2, 3}));
}

// Threads loading objects of one storage at once: each gets its own objects' values, and
// the classes resolved on the way are resolved once per cpid.
TEST(ObjectModel, ConcurrentLoadsOfOneStorage) {
  connected_database c;
  constexpr int threads = 4, per_thread = 40;
  // 160 objects, 0x10100 to 0x1019F, with the values 1000 to 1159. They all refer to 0x10001, so
  // the threads take and release references to one shared handle at the same time.
  for (int i = 0; i < threads * per_thread; i++)
    c.store.objects[0x10100 + i] = {2, node_data(0x10001, 1000 + i)};
  std::atomic<int> wrong{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; t++) {
    workers.emplace_back([&, t] {
      for (int k = 0; k < per_thread; k++) {
        int i = t * per_thread + k;
        // Released at the end of each round, so copies and handles are dropped in one thread while
        // others are loading.
        ref r;
        c.db.get_object(0, 0x10100 + i, r);
        node* n = static_cast<node*>(r.get());
        if (n == nullptr || n->value != 1000 + i || n->next == nullptr || n->next->opid != 0x10001) wrong++;
      }
    });
  }
  for (std::thread& w : workers) w.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(c.storage()->resolve_cpid(2), &node_class);
}

TEST(ObjectModel, ReferencesMayOutliveTheDatabase) {
  // Declared outside the inner block, so both are still held when the database and its connection
  // have been destroyed.
  ref kept, evicted;
  std::uint64_t thread_sent = 0;
  {
    connected_database c;
    c.db.get_object(0, 0x10001, kept);
    ASSERT_NE(kept.get(), nullptr);
    thread_sent = database::thread_bytes_sent();
    EXPECT_GT(thread_sent, 0u) << "the opening thread counts its own traffic";
    EXPECT_EQ(c.db.total_bytes_sent(), c.storage()->storage->bytes_sent.load());
    // Only the handle is taken and nothing is loaded, so the test covers a handle without a copy
    // as well as one whose copy is dropped by close().
    c.db.get_object(0, 0x10002, evicted);
    c.db.close();
    EXPECT_FALSE(copy_present(kept.handle())) << "closing drops the idle copies";
    EXPECT_TRUE(is_sentinel(kept.handle()->obj, hs_thrown));
    EXPECT_EQ(c.commands().back(), cmd_logout) << "nothing is sent for them after the logout";
  }
  // The storage object lives as long as its handles; dropping them sends nothing.
  EXPECT_EQ(kept.get(), nullptr) << "a closed storage loads nothing";
  kept.reset();
  evicted.reset();
}

// --- Configuration file ---------------------------------------------------------------

// Collects the library's messages, one line each.
class capture_messages {
 public:
  capture_messages() {
    set_message_sink([this](const std::string& m) { text += m + "\n"; });
  }
  // The sink captures this object, so it has to be removed before the text it appends to is gone.
  ~capture_messages() { set_message_sink(nullptr); }
  std::string text;
};

TEST(DatabaseConfiguration, ListedStoragesOpenAndBadFilesAreReported) {
  scripted_server a, b;
  a.start([](scripted_server& s, const received_request& r) {
    if (r.header.cmd == cmd_get_size) s.send(header(cmd_location, 0, 0, 0, 5));
  });
  b.start();
  testutil::temp_dir dir("client_cfg");
  std::string cfg = dir.file("db.cfg");
  // Storage 0 is listed twice and the later line wins; sid 5 is outside the count of 2; the third
  // entry has no address at all; and the words after the last address do not become part of it.
  std::ofstream(cfg) << "2\n0:" << b.address() << "\n5:!elsewhere:1\nnonsense\n0:" << a.address()
                     << " trailing words\n";
  capture_messages out;
  {
    test_database db;
    ASSERT_TRUE(db.open(cfg.c_str()));
    // The number comes from the first line of the file, although storage 1 never got a usable
    // entry.
    EXPECT_EQ(db.n_storages, 2u);
    EXPECT_NE(db.get_storage(0), nullptr);
    EXPECT_EQ(db.get_storage(1), nullptr) << "sid 5 is not below the count";
    // The search has to pass over the empty slot 1. The size comes from server a, which answers
    // the request; b has no handler to do so.
    EXPECT_EQ(db.get_smallest_storage(), 0);
    db.close();
  }
  EXPECT_NE(out.text.find("Duplicated entry in configuration file: 0:" + a.address() + " trailing words\n"),
            std::string::npos);
  // The size request and the logout. The logout has no reply, so its arrival has to be awaited.
  ASSERT_TRUE(a.wait_for(2));
  EXPECT_EQ(a.requests()[0].header.cmd, cmd_get_size);
  EXPECT_EQ(a.requests()[1].header.cmd, cmd_logout) << "the later entry is the one used";
  EXPECT_EQ(b.requests().back().header.cmd, cmd_logout) << "the replaced connection is closed";

  // A storage that cannot be reached fails the whole open; the ones opened are closed again.
  {
    scripted_server c;
    c.start();
    std::ofstream(cfg) << "2\n0:" << c.address() << "\n1:!nobody:9\n";
    // Connects with a single attempt and no delay, so the unreachable server fails at once and the
    // test does not sit through the retries.
    class quick_database : public test_database {
     public:
      std::unique_ptr<dbs_storage> create_client_storage(sid_t sid) override {
        auto s = std::make_unique<dbs_client_storage>(get_storage(sid), sid);
        s->connect_attempts = 1;
        s->connect_delay = 0;
        return s;
      }
    } db;
    // The sink has been collecting since the first part of the test, so older messages are dropped
    // before this open is checked.
    out.text.clear();
    EXPECT_FALSE(db.open(cfg.c_str()));
    EXPECT_FALSE(db.opened);
    EXPECT_NE(out.text.find("Failed to connect server '!nobody:9': "), std::string::npos) << out.text;
    // Storage 0 was connected before storage 1 failed, and the logout is the first request it ever
    // sees.
    ASSERT_TRUE(c.wait_for(1));
    EXPECT_EQ(c.requests()[0].header.cmd, cmd_logout);
  }

  struct bad_case {
    const char* content;  // null: no file
    std::string message;
  };
  const bad_case cases[] = {
      {nullptr, "Failed to open database configuration file: '" + dir.file("none.cfg") + "'\n"},
      {"", "Bad format of configuration file '" + dir.file("bad.cfg") + "'\n"},
      {"two\n", "Bad format of configuration file '" + dir.file("bad.cfg") + "'\n"},
  };
  for (const bad_case& c : cases) {
    out.text.clear();
    std::string path = dir.file(c.content ? "bad.cfg" : "none.cfg");
    if (c.content) std::ofstream(path) << c.content;
    test_database db;
    EXPECT_FALSE(db.open(path.c_str()));
    // The whole text is compared, so each bad file has to give exactly one message and nothing
    // besides.
    EXPECT_EQ(out.text, c.message);
  }
}

}  // namespace
}  // namespace tarvo
