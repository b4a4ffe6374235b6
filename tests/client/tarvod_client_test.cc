// The client library against the tarvod program: objects committed by one client process
// session are there for another after the server was shut down and started again.
#include <gtest/gtest.h>

#include <fstream>

#include "stored_items.h"
#include "testutil/tarvod_process.h"
#include "testutil/free_port.h"
#include "testutil/temp_dir.h"

namespace tarvo {
namespace {

using testutil::free_port;

using testing::commit;
using testing::item;
using testing::item_class;

// tarvod running in a folder; the end of its console input shuts it down.
class running_tarvod {
 public:
  explicit running_tarvod(const std::string& dir) : process_(dir, {"db"}) {}
  // Ends console input and waits for the exit code.
  int stop() {
    process_.close_input();
    return process_.wait_exit(60000);
  }
  std::string output() const { return process_.output(); }

 private:
  testing::tarvod_process process_;
};

class lenient_database : public database {
 public:
  void disconnected(sid_t) override { lost++; }
  int lost = 0;
};

TEST(ClientAgainstTarvod, CommittedObjectsSurviveAServerRestart) {
  testutil::temp_dir dir("client_tarvod");
  std::ofstream(dir.file("db.cfg")) << "1\n0:127.0.0.1:" << free_port() << "\n";
  std::ofstream(dir.file("db.srv")) << "memmgr.init_map_file_size = 64\nmemmgr.init_index_file_size = 64\n";
  const std::string cfg = dir.file("db.cfg");
  opid_t opid = 0;
  {
    running_tarvod server(dir.path());
    lenient_database db;
    ASSERT_TRUE(db.open(cfg.c_str(), "writer", "")) << server.output();
    ref first(create_object(&item_class)), second(create_object(&item_class));
    first.get()->attach_to_storage(&db, 0);
    {
      object_lock_guard guard;
      item* f = static_cast<item*>(first.get());
      f->amount = 7;
      set_string(f->label, u"kept");
      f->next = second.handle();
      second.handle()->access++;
      static_cast<item*>(second.get())->amount = 8;
      ASSERT_TRUE(make_object_persistent(first.handle(), nullptr));
    }
    ASSERT_EQ(commit(db, {first.handle()}), 1) << server.output();
    ASSERT_EQ(commit(db, {second.handle()}), 1) << server.output();
    opid = first.handle()->opid;
    db.close();
    EXPECT_EQ(db.lost, 0);
    EXPECT_EQ(server.stop(), 0) << server.output();
  }
  running_tarvod server(dir.path());
  lenient_database db;
  ASSERT_TRUE(db.open(cfg.c_str())) << server.output();
  ref r;
  db.get_object(0, opid, r);
  item* it = static_cast<item*>(r.get());
  ASSERT_NE(it, nullptr) << server.output();
  EXPECT_EQ(it->amount, 7);
  EXPECT_EQ(string_value(it->label), u"kept");
  ref next(it->next);
  ASSERT_NE(next.get(), nullptr);
  EXPECT_EQ(static_cast<item*>(next.get())->amount, 8);
  r.reset();
  next.reset();
  db.close();
  EXPECT_EQ(server.stop(), 0) << server.output();
}

}  // namespace
}  // namespace tarvo
