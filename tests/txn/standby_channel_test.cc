// The replication channel over in-process connections: what the standby accepts from the
// primary, where a standby may start on the primary's log, and the primary's end of the
// channel (acknowledge bit on the wire, statuses, drops, checkpoint and termination).
#include "txn/standby_channel.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/crc32.h"
#include "support/os_file.h"
#include "testutil/temp_dir.h"

namespace tarvo {
namespace {

// A connected pair of in-process sockets.
struct connection_pair {
  explicit connection_pair(int port) {
    const std::string address = "!standby_channel:" + std::to_string(port);
    auto listener = socket_t::create_local(address);
    std::thread accept([&] { primary = listener->accept(); });
    standby = socket_t::connect(address);
    accept.join();
  }
  std::unique_ptr<socket_t> primary, standby;
};

std::vector<uint8_t> record_bytes(log_record_header h, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> out(log_record_header_size + body.size());
  h.pack(out.data());
  std::copy(body.begin(), body.end(), out.begin() + log_record_header_size);
  return out;
}

TEST(standby_channel_test, standby_accepts_only_sound_records) {
  const std::vector<uint8_t> body(40, 0x5A);
  const uint32_t crc = crc32(body.data(), body.size());
  struct message_case {
    const char* what;
    uint32_t size, tid, crc;
    size_t body_sent;
    primary_message expected;
    bool acknowledge;
  };
  const message_case cases[] = {
      {"record to acknowledge", 40 | standby_acknowledge_bit, 0, crc, 40, primary_message::transaction, true},
      {"record of the catch-up", 40, 0, crc, 40, primary_message::transaction, false},
      {"checkpoint request", standby_checkpoint_request, 7, 9, 0, primary_message::checkpoint_request, false},
      {"termination", standby_termination, 7, 9, 0, primary_message::termination, false},
      {"size above the limit", (max_replayed_record_size + 1) | standby_acknowledge_bit, 0, crc, 0,
       primary_message::bad_record, true},
      {"global transaction", 40, 5, crc, 40, primary_message::bad_record, false},
      {"wrong checksum", 40, 0, crc ^ 1, 40, primary_message::bad_record, false},
      {"body cut short", 40, 0, crc, 10, primary_message::read_failed, false},
  };
  int port = 1;
  for (const message_case& c : cases) {
    SCOPED_TRACE(c.what);
    connection_pair link(port++);
    log_record_header h;
    h.seqno = 3;
    h.tid = c.tid;
    h.size = c.size;
    h.crc = c.crc;
    std::vector<uint8_t> bytes = record_bytes(h, std::vector<uint8_t>(body.begin(), body.begin() + c.body_sent));
    ASSERT_TRUE(link.primary->write(bytes.data(), bytes.size()));
    link.primary->close();
    primary_record r;
    EXPECT_EQ(read_primary_message(*link.standby, r), c.expected) << r.error;
    if (c.expected == primary_message::transaction) {
      EXPECT_EQ(r.acknowledge, c.acknowledge);
      EXPECT_EQ(r.header.size, 40u);
      EXPECT_EQ(r.body, body);
    }
    if (c.expected == primary_message::read_failed) {
      EXPECT_TRUE(r.header_read);
    }
  }
}

class standby_start_test : public ::testing::Test {
 protected:
  // A log of seqno 4 with records of 10, 30 and 20 body bytes.
  void SetUp() override {
    ASSERT_EQ(log.open(file::fa_readwrite, file::fo_create), file::ok);
    std::vector<uint8_t> bytes(log_header_size);
    log_header{4, 0}.pack(bytes.data());
    uint64_t at = log_header_size;
    for (uint32_t size : {10u, 30u, 20u}) {
      std::vector<uint8_t> body(size, uint8_t(size));
      log_record_header h;
      h.seqno = 4;
      h.size = size;
      h.crc = crc32(body.data(), size);
      crcs.push_back(h.crc);
      auto r = record_bytes(h, body);
      bytes.insert(bytes.end(), r.begin(), r.end());
      at += r.size();
      ends.push_back(at);
    }
    ASSERT_EQ(log.write(bytes.data(), bytes.size()), file::ok);
  }
  standby_start check(uint64_t position, bool with_crc = false, uint32_t crc = 0) {
    standby_connect_request r;
    r.log_end = position;
    r.has_last_crc = with_crc;
    r.last_crc = crc;
    return check_standby_start(log, ends.back(), 4, r);
  }
  testutil::temp_dir dir;
  os_file log{(dir.path() + "/test.log").c_str()};
  std::vector<uint64_t> ends;
  std::vector<uint32_t> crcs;
};

TEST_F(standby_start_test, standby_starts_only_at_a_record_end_it_shares) {
  EXPECT_EQ(check(0), standby_start::needs_backup) << "seqno 4: checkpoints dropped records";
  EXPECT_EQ(check(log_header_size), standby_start::ok);
  EXPECT_EQ(check(ends[0]), standby_start::ok);
  EXPECT_EQ(check(ends[2]), standby_start::ok);
  EXPECT_EQ(check(ends[1], true, crcs[1]), standby_start::ok);
  EXPECT_EQ(check(ends[1], true, crcs[0]), standby_start::other_record);
  EXPECT_EQ(check(log_header_size, true, crcs[0]), standby_start::other_record);
  EXPECT_EQ(check(4), standby_start::not_a_boundary);
  EXPECT_EQ(check(ends[0] + 5), standby_start::not_a_boundary);
  EXPECT_EQ(check(ends[2] - 1), standby_start::not_a_boundary);
  EXPECT_EQ(check(ends[2] + 20), standby_start::beyond_end);
  // Records of another seqno are not this log's.
  standby_connect_request r;
  r.log_end = ends[0];
  EXPECT_EQ(check_standby_start(log, ends.back(), 5, r), standby_start::not_a_boundary);
  // An empty standby log follows a log that holds the storage's whole history.
  r.log_end = 0;
  EXPECT_EQ(check_standby_start(log, ends.back(), 1, r), standby_start::ok);
}

TEST(standby_channel_test, connect_request_round_trips_its_position_and_checksum) {
  standby_connect_request r;
  r.log_end = 0x123456789ABull;
  r.has_last_crc = true;
  r.last_crc = 0xCAFEF00D;
  const dbs_request h = r.pack();
  EXPECT_EQ(h.cmd, cmd_standby_connect);
  EXPECT_EQ(h.arg4, 0x456789ABu);
  EXPECT_EQ(h.arg8, 0x123u);
  const standby_connect_request back = standby_connect_request::unpack(h);
  EXPECT_EQ(back.log_end, r.log_end);
  EXPECT_TRUE(back.has_last_crc);
  EXPECT_EQ(back.last_crc, r.last_crc);
  // A request without the flag carries no checksum, whatever arg12 holds.
  dbs_request plain = h;
  plain.arg1 = 0;
  EXPECT_FALSE(standby_connect_request::unpack(plain).has_last_crc);
}

TEST(standby_channel_test, primary_sends_with_acknowledge_bit_and_drops_a_failing_standby) {
  connection_pair link(100);
  standby_channel channel(1000);
  ASSERT_TRUE(channel.attach(std::move(link.primary)));
  std::vector<uint8_t> body(16, 1);
  log_record_header h;
  h.size = 16;
  h.crc = crc32(body.data(), body.size());
  std::vector<uint8_t> record = record_bytes(h, body);
  const std::vector<uint8_t> original = record;
  int local_writes = 0;
  standby_channel::ticket sent;
  auto commit = [&] { return channel.send_and_write(record.data(), record.size(), [&] { return ++local_writes; }, sent); };
  EXPECT_EQ(commit(), 1);
  EXPECT_EQ(sent.number, 1u);
  EXPECT_EQ(record, original) << "the local copy has no acknowledge bit";
  primary_record r;
  ASSERT_EQ(read_primary_message(*link.standby, r), primary_message::transaction);
  EXPECT_TRUE(r.acknowledge);

  // A success keeps the standby; a failure status drops it, and later records go only to
  // the local log.
  uint8_t ok = standby_status_ok;
  ASSERT_TRUE(link.standby->write(&ok, 1));
  channel.wait_acknowledged(sent);
  EXPECT_TRUE(channel.connected());
  EXPECT_EQ(commit(), 2);
  uint8_t failed = 3;
  ASSERT_TRUE(link.standby->write(&failed, 1));
  channel.wait_acknowledged(sent);
  EXPECT_FALSE(channel.connected());
  EXPECT_EQ(commit(), 3);
  EXPECT_EQ(sent.number, 0u) << "nothing to wait for without a standby";
  EXPECT_FALSE(channel.checkpoint([] { FAIL() << "no checkpoint without a standby"; }));
}

TEST(standby_channel_test, silent_standby_is_dropped_after_the_time_out) {
  connection_pair link(101);
  standby_channel channel(100);
  ASSERT_TRUE(channel.attach(std::move(link.primary)));
  bool local = false;
  EXPECT_FALSE(channel.checkpoint([&] { local = true; }));
  EXPECT_FALSE(local) << "the primary checkpoints only after its standby";
  EXPECT_FALSE(channel.connected());
}

TEST(standby_channel_test, checkpoint_and_termination_run_locally_after_the_standby) {
  connection_pair link(102);
  standby_channel channel(5000);
  ASSERT_TRUE(channel.attach(std::move(link.primary)));
  std::thread standby([&] {
    primary_record r;
    for (primary_message expected : {primary_message::checkpoint_request, primary_message::termination}) {
      if (read_primary_message(*link.standby, r) != expected) return;
      uint8_t ok = standby_status_ok;
      if (!link.standby->write(&ok, 1)) return;
    }
  });
  int local = 0;
  EXPECT_TRUE(channel.checkpoint([&] { local++; }));
  EXPECT_TRUE(channel.connected());
  EXPECT_TRUE(channel.terminate([&] { local++; }));
  EXPECT_EQ(local, 2);
  EXPECT_FALSE(channel.connected());
  standby.join();
}

}  // namespace
}  // namespace tarvo
