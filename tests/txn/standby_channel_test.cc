// The replication channel over in-process connections: what the standby accepts from the
// primary, where a standby may start on the primary's log, and the primary's end of the
// channel (acknowledge bit on the wire, statuses, drops, checkpoint and termination).
#include "txn/standby_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/byte_order.h"
#include "support/crc32.h"
#include "support/os_file.h"
#include "testutil/temp_dir.h"

namespace tarvo {
namespace {

// A connected pair of in-process sockets.
struct connection_pair {
  // accept waits for a peer, so it runs on a thread of its own while this one connects. The join
  // makes sure primary is set before a test uses it. The port only makes the address distinct;
  // each test takes its own numbers.
  explicit connection_pair(int port) {
    const std::string address = "!standby_channel:" + std::to_string(port);
    auto listener = socket_t::create_local(address);
    std::thread accept([&] { primary = listener->accept(); });
    standby = socket_t::connect(address);
    accept.join();
  }
  std::unique_ptr<socket_t> primary, standby;
};

// Packs the header exactly as given and puts the body behind it. Size and checksum are not derived
// from the body, so a caller can build a record whose header contradicts what follows.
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
  // The size field also carries the message kind: the acknowledge bit is combined with a length,
  // while the checkpoint and termination codes replace it and come without a body, their tid 7 and
  // crc 9 being of no account. The oversized record sends no body either, yet expects bad_record
  // and not read_failed, so the header alone must be enough to refuse it.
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
    // Closing ends the stream after the bytes sent. In the short case the reader wants 40 body
    // bytes, gets 10 and fails at once instead of waiting for the other 30.
    link.primary->close();
    primary_record r;
    EXPECT_EQ(read_primary_message(*link.standby, r), c.expected) << r.error;
    if (c.expected == primary_message::transaction) {
      EXPECT_EQ(r.acknowledge, c.acknowledge);
      // The length comes back without the acknowledge bit, which is reported separately in
      // r.acknowledge.
      EXPECT_EQ(r.header.size, 40u);
      EXPECT_EQ(r.body, body);
    }
    if (c.expected == primary_message::read_failed) {
      // The header arrived whole and only the body was cut, which header_read lets the caller tell
      // from a connection that ended between records.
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
      // Length and fill byte differ from record to record, so crcs[0] can serve as a wrong
      // checksum for the second record.
      std::vector<uint8_t> body(size, uint8_t(size));
      log_record_header h;
      h.seqno = 4;
      h.size = size;
      h.crc = crc32(body.data(), size);
      crcs.push_back(h.crc);
      auto r = record_bytes(h, body);
      bytes.insert(bytes.end(), r.begin(), r.end());
      at += r.size();
      // Each entry is the offset just past a record, so ends[0] is also where the second record
      // begins and ends[2] is the end of the log.
      ends.push_back(at);
    }
    ASSERT_EQ(log.write(bytes.data(), bytes.size()), file::ok);
  }
  // Asks whether a standby whose own log ends at `position` may follow this one, with the log's
  // true end and seqno 4. The checksum is that of the standby's last record and counts only when
  // with_crc is set.
  standby_start check(uint64_t position, bool with_crc = false, uint32_t crc = 0) {
    standby_connect_request r;
    r.log_end = position;
    r.has_last_crc = with_crc;
    r.last_crc = crc;
    return check_standby_start(log, ends.back(), 4, r);
  }
  testutil::temp_dir dir;
  // Built from dir's path, so it must stay declared after dir; members are initialized in order of
  // declaration and destroyed in reverse.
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
  // No record ends at the log header, so a standby that claims a last record there cannot share
  // it, whatever its checksum.
  EXPECT_EQ(check(log_header_size, true, crcs[0]), standby_start::other_record);
  EXPECT_EQ(check(4), standby_start::not_a_boundary);
  EXPECT_EQ(check(ends[0] + 5), standby_start::not_a_boundary);
  EXPECT_EQ(check(ends[2] - 1), standby_start::not_a_boundary);
  EXPECT_EQ(check(ends[2] + 20), standby_start::beyond_end);
  // Records of another seqno are not this log's.
  standby_connect_request r;
  r.log_end = ends[0];
  // The same offset was accepted with seqno 4. With 5 the records in the file no longer count, so
  // no record end is found at ends[0].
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
  // The 64-bit position travels in two 32-bit arguments: 0x123456789AB gives the low half
  // 0x456789AB in arg4 and the rest, 0x123, in arg8.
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
  // The callback stands for the local log and returns how often it has run. That number comes back
  // through send_and_write, so each result below shows both that the local write happened and that
  // its return value is passed on.
  auto commit = [&] {
    return channel.send_and_write(record.data(), record.size(),
                                  [&](const uint8_t*, size_t) { return ++local_writes; }, sent);
  };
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
  // The standby never reads this second record. wait_acknowledged needs only a status byte, so the
  // test can write the failure without it.
  EXPECT_EQ(commit(), 2);
  uint8_t failed = 3;
  ASSERT_TRUE(link.standby->write(&failed, 1));
  channel.wait_acknowledged(sent);
  EXPECT_FALSE(channel.connected());
  // The local write still runs with no standby attached, and the ticket is set back to 0 so that
  // no commit waits for an answer that cannot come.
  EXPECT_EQ(commit(), 3);
  EXPECT_EQ(sent.number, 0u) << "nothing to wait for without a standby";
  EXPECT_FALSE(channel.checkpoint([] { FAIL() << "no checkpoint without a standby"; }));
}

TEST(standby_channel_test, silent_standby_is_dropped_after_the_time_out) {
  // link.standby stays open and unread to the end of the test, so the wait ends by the time-out
  // and not by a closed connection.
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
      // On an unexpected message the thread just stops answering; the channel then times out and
      // the checks below fail instead of hanging.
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
  // Termination ends the link even though the standby answered with success, unlike the checkpoint
  // before it.
  EXPECT_FALSE(channel.connected());
  standby.join();
}

}  // namespace
}  // namespace tarvo

namespace tarvo {
namespace {

// Committers send at once: the local log gets the records in the order the standby received
// them, written by one committer at a time, and each committer returns only once its own
// record was acknowledged.
TEST(standby_channel_concurrency_test, concurrent_commits_keep_one_order_on_both_logs) {
  constexpr int n_threads = 8, per_thread = 150;
  connection_pair link(103);
  standby_channel channel(5000);
  ASSERT_TRUE(channel.attach(std::move(link.primary)));
  std::vector<uint32_t> received;
  std::atomic<uint32_t> acknowledged{0};
  std::thread standby([&] {
    primary_stream stream(*link.standby);
    primary_record r;
    while (received.size() < size_t(n_threads * per_thread)) {
      const primary_message m = stream.next(r, socket_t::wait_forever);
      if (m != primary_message::transaction || !r.acknowledge) return;
      received.push_back(get_be32(r.body.data()));
      // Counted before the status byte goes out. In the other order a committer could wake on the
      // status, read the old count and be taken for an early return.
      acknowledged = uint32_t(received.size());
      uint8_t ok = standby_status_ok;
      if (!link.standby->write(&ok, 1)) return;
    }
  });
  // Guards the vector even if two writers do overlap, so that such a fault shows up in overlaps
  // and not as a corrupted vector.
  std::mutex local_mutex;
  std::vector<uint32_t> local;
  std::atomic<int> writers_inside{0};
  std::atomic<int> overlaps{0}, early_returns{0};
  std::vector<std::thread> committers;
  for (int t = 0; t < n_threads; t++) {
    committers.emplace_back([&, t] {
      for (int i = 0; i < per_thread; i++) {
        // Unique over all threads: thread 2 at i = 5 gives 305, and the ids run from 0 to 1199.
        // The id is the first four body bytes, by which both logs are compared.
        const uint32_t id = uint32_t(t * per_thread + i);
        std::vector<uint8_t> body(8, 0);
        put_be32(body.data(), id);
        log_record_header h;
        h.size = uint32_t(body.size());
        h.crc = crc32(body.data(), body.size());
        std::vector<uint8_t> record = record_bytes(h, body);
        standby_channel::ticket sent;
        const int rc = channel.send_and_write(
            record.data(), record.size(),
            [&](const uint8_t* bytes, size_t length) {
              // fetch_add returns the count before this writer, so anything but 0 means another
              // one is still inside.
              if (writers_inside.fetch_add(1) != 0) overlaps++;
              std::lock_guard<std::mutex> g(local_mutex);
              // One call may carry the records of several committers back to back. Stepping by
              // record.size() works because all records here have the same 8-byte body.
              for (size_t at = 0; at < length; at += record.size()) {
                local.push_back(get_be32(bytes + at + log_record_header_size));
              }
              writers_inside.fetch_sub(1);
              return 0;
            },
            sent);
        if (rc != 0 || sent.number == 0) early_returns++;
        channel.wait_acknowledged(sent);
        // Tickets number the records from 1 in sending order, so ticket n may return only when at
        // least n records have been acknowledged. A lower count means the wait ended too soon.
        if (acknowledged < sent.number) early_returns++;
      }
    });
  }
  // The committers go first, since their records bring the standby to the 1200 at which its loop
  // ends. After both joins, received and local can be read without a lock.
  for (std::thread& t : committers) t.join();
  standby.join();
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(early_returns, 0);
  EXPECT_TRUE(channel.connected());
  ASSERT_EQ(received.size(), size_t(n_threads * per_thread));
  EXPECT_EQ(local, received);
}

}  // namespace
}  // namespace tarvo
