// The client library against a real storage server (real managers and files, TCP): objects
// made persistent, committed and loaded by a second client, invalidations and user messages
// between clients, and an object stored with an older class layout read through conversion.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "protocol/byte_order.h"
#include "protocol/transaction_body.h"
#include "client/dbs_client_storage.h"
#include "server/server_fixture.h"
#include "stored_items.h"
#include "tarvo/class.h"
#include "tarvo/database.h"

#pragma GCC diagnostic ignored "-Winvalid-offsetof"

namespace tarvo {
namespace {

using testing::commit;
using testing::item;
using testing::item_class;

// Connects over the transport under test.
class client_database : public database {
 public:
  explicit client_database(socket_kind kind) : kind_(kind) {}
  // The transport is set before the storage is handed back, so both clients of a test connect the
  // way its parameter says.
  std::unique_ptr<dbs_storage> create_client_storage(sid_t sid) override {
    auto s = std::make_unique<dbs_client_storage>(get_storage(sid), sid);
    s->connect_kind = kind_;
    return s;
  }
  void disconnected(sid_t) override { lost++; }
  void receive_message(std::uint32_t value) override {
    std::lock_guard<std::mutex> guard(messages_mutex_);
    messages_.push_back(value);
  }
  // Returns a copy taken under the lock, so a test can compare it while the receiver thread may
  // still be appending.
  std::vector<std::uint32_t> messages() {
    std::lock_guard<std::mutex> guard(messages_mutex_);
    return messages_;
  }
  std::atomic<int> lost{0};

 private:
  socket_kind kind_;
  std::mutex messages_mutex_;
  std::vector<std::uint32_t> messages_;  // written by the receiver thread
};

// Polls up to 500 times with 10 ms pauses, so it gives up after roughly five seconds. The
// condition runs on the calling thread and may take the object lock itself, since nothing is held
// while sleeping.
bool eventually(const std::function<bool()>& f) {
  for (int i = 0; i < 500; i++) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class ClientAgainstServer : public ::testing::TestWithParam<socket_kind> {
 protected:
  void SetUp() override { ASSERT_TRUE(fx_.open()) << fx_.out().text(); }
  // Runs even when an ASSERT ended the test early. The clients close before the server so that
  // they disconnect while it is still up.
  void TearDown() override {
    a_.close();
    b_.close();
    fx_.close();
  }
  testing::server_fixture fx_;
  client_database a_{GetParam()}, b_{GetParam()};
};

TEST_P(ClientAgainstServer, CommittedObjectsReachAnotherClientWithInvalidationsAndMessages) {
  ASSERT_TRUE(a_.open(fx_.config_file().c_str(), "alice", "pw"));
  ASSERT_TRUE(b_.open(fx_.config_file().c_str(), "bob", "pw"));

  ref root;
  a_.get_root(0, root);
  ASSERT_NE(root.get(), nullptr);
  EXPECT_TRUE(root.get()->is_storage_root());
  EXPECT_EQ(root.get()->cpid, RAW_CPID);

  // Two new objects; the second is reached only through the first's reference, and is made
  // persistent while the first is packed.
  ref first(create_object(&item_class)), second(create_object(&item_class));
  first.get()->attach_to_storage(&a_, 0);
  {
    object_lock_guard guard;
    item* f = static_cast<item*>(first.get());
    f->amount = 100;
    set_string(f->label, u"first");
    f->next = second.handle();
    // The field holds a raw handle, so assigning it counts nothing; this adds the reference that
    // first now owns, separate from the one held by the local ref.
    second.handle()->access++;
    static_cast<item*>(second.get())->amount = -5;
    ASSERT_TRUE(make_object_persistent(first.handle(), nullptr));
  }
  ASSERT_EQ(commit(a_, {first.handle()}), 1);
  ASSERT_NE(second.handle()->opid, 0u);
  // The first commit listed only first, so the contents of second need a commit of their own
  // before Bob can read -5 through the reference.
  ASSERT_EQ(commit(a_, {second.handle()}), 1);
  opid_t first_opid = first.handle()->opid;

  ref seen;
  b_.get_object(0, first_opid, seen);
  item* copy = static_cast<item*>(seen.get());
  ASSERT_NE(copy, nullptr) << fx_.out().text();
  EXPECT_EQ(copy->amount, 100);
  EXPECT_EQ(string_value(copy->label), u"first");
  EXPECT_EQ(copy->cpid, first.get()->cpid) << "the stored descriptor equals the program's";
  ASSERT_NE(copy->next, nullptr);
  ref next(copy->next);
  ASSERT_NE(next.get(), nullptr);
  EXPECT_EQ(static_cast<item*>(next.get())->amount, -5);

  // Alice changes the object: Bob's copy is invalidated.
  {
    object_lock_guard guard;
    static_cast<item*>(first.get())->amount = 101;
  }
  ASSERT_EQ(commit(a_, {first.handle()}), 1);
  // The invalidation arrives asynchronously, so the flag is polled, and each look takes the object
  // lock because another thread may be changing the state.
  EXPECT_TRUE(eventually([&] {
    object_lock_guard guard;
    return (copy->state & object_header::invalidated) != 0;
  }));

  a_.push_message(7);
  a_.push_message(8);
  a_.send_messages();
  // Waits for both messages before comparing, as delivery may lag behind send_messages; the
  // comparison then also checks that 7 arrives before 8.
  EXPECT_TRUE(eventually([&] { return b_.messages().size() == 2; }));
  EXPECT_EQ(b_.messages(), (std::vector<std::uint32_t>{7, 8}));
  EXPECT_GT(a_.get_used_size(0), 0u);
  EXPECT_EQ(a_.lost, 0);
  EXPECT_EQ(b_.lost, 0);
}

// The current layout: size is 64 bits wide and extra has no counterpart in the layout that the
// test stores.
class gadget : public object {
 public:
  std::int64_t size;
  std::int32_t extra;
};
// The class name and the field name size are the same as those given to the old descriptor in the
// test, which ties the stored layout to this class.
class_descriptor gadget_class("gadget", sizeof(gadget), nullptr, &construct_instance<gadget>,
                              {{"size", 8, 1, std::ptrdiff_t(offsetof(gadget, size)), fld_signed_integer},
                               {"extra", 4, 1, std::ptrdiff_t(offsetof(gadget, extra)), fld_signed_integer}});

TEST_P(ClientAgainstServer, ObjectOfAnOlderLayoutIsConvertedOnLoad) {
  ASSERT_TRUE(a_.open(fx_.config_file().c_str(), "old", "pw"));
  ASSERT_TRUE(b_.open(fx_.config_file().c_str(), "new", "pw"));
  // The older program stored gadgets with a 16-bit size and nothing else.
  dbs_class_descriptor v1;
  // The single field is one 2-byte integer, so the fixed part is 2 bytes, the same size used below
  // for the allocation and the record header.
  v1.fixed_size = 2;
  v1.fields = {{fld_signed_integer, 0, 2, 1, 0}};
  ASSERT_EQ(v1.set_names("gadget", {"size"}), descriptor_status::ok);
  obj_storage* s = a_.get_storage(0);
  // Works on the storage directly instead of through program objects, because gadget in this
  // program already has the new layout and could not produce an old record.
  cpid_t old_cpid = s->storage->put_class(v1);
  ASSERT_GE(old_cpid, MIN_CPID);
  opid_t opid = s->storage->allocate(old_cpid, 2, 0, 0);
  ASSERT_NE(opid, 0u);
  std::vector<std::uint8_t> buf;
  s->storage->begin_transaction_buffer(buf);
  object_record_header rh;
  rh.flags = trf_modified;
  rh.opid = opid;
  rh.cpid = old_cpid;
  rh.size = 2;
  // Wire order puts the high byte first: 0xFFF0 is 65520 unsigned, or 65520 - 65536 = -16 as a
  // signed 16-bit value. Widening to 64 bits must extend the sign for the check on size to hold.
  const std::uint8_t data[] = {0xFF, 0xF0};  // -16
  // The header goes in with its body, and rh.size has to equal the number of data bytes, here 2.
  append_object_record(buf, rh, data);
  const sid_t sids[] = {0};
  std::uint32_t tid;
  ASSERT_EQ(s->storage->commit_coordinator(1, sids, buf, tid), 1);

  ref r;
  b_.get_object(0, opid, r);
  gadget* g = static_cast<gadget*>(r.get());
  ASSERT_NE(g, nullptr) << fx_.out().text();
  EXPECT_EQ(g->size, -16);
  // The old record has no bytes for extra, so the loaded object must show zero there.
  EXPECT_EQ(g->extra, 0);
  EXPECT_NE(g->cpid, old_cpid) << "the current layout got a cpid of its own";
  EXPECT_EQ(g->cpid, b_.get_storage(0)->get_cpid(&gadget_class));
}

INSTANTIATE_TEST_SUITE_P(transports, ClientAgainstServer, ::testing::Values(sck_global, sck_local),
                         [](const ::testing::TestParamInfo<socket_kind>& info) {
                           // Test name suffixes may hold only letters, digits and underscores,
                           // hence same_host without a hyphen.
                           return std::string(info.param == sck_global ? "tcp" : "same_host");
                         });

}  // namespace
}  // namespace tarvo
