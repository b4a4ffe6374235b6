// Storage connection against a scripted server: login, the request table, the receiver's
// ordering of replies, invalidations and messages, batched notifications, closing.
#include "client/dbs_client_storage.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "protocol/byte_order.h"
#include "protocol/transaction_body.h"
#include "scripted_server.h"
#include "support/console.h"

namespace tarvo {
namespace {

using testing::header;
using testing::received_request;
using testing::recording_application;
using testing::scripted_server;

// A batch arrives as one request: its first entry is the header and the others follow in the tail.
// The header's last argument tells how many follow, so a single notification decodes to a list of
// one.
std::vector<dbs_request> batch_of(const received_request& r) {
  std::vector<dbs_request> out;
  EXPECT_EQ(decode_batch(r.header, r.tail.data(), r.tail.size(), 1000, out), ps_ok);
  return out;
}

using transport = scripted_server::transport;

// The member order matters. Members are destroyed in reverse, so the storage goes first, while the
// server it talks to and the application it calls back still exist.
struct connection {
  explicit connection(transport t = transport::in_process) : server(t) {}
  recording_application app;
  scripted_server server;
  std::unique_ptr<dbs_client_storage> storage;

  // The server starts first because the storage needs its address. A single connection attempt
  // makes a refused login return at once instead of being tried again. Callers set up login_reply
  // and the application's callbacks before this call.
  bool open(scripted_server::handler h = nullptr, const char* user = "u", const char* pw = "p") {
    server.start(std::move(h));
    storage = std::make_unique<dbs_client_storage>(&app, 3);
    storage->connect_attempts = 1;
    storage->connect_kind = server.client_kind();
    return storage->open(server.address().c_str(), user, pw);
  }
};

const auto all_transports =
    ::testing::Values(transport::in_process, transport::tcp, transport::same_host);

// The text becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores.
std::string transport_name(const ::testing::TestParamInfo<transport>& i) {
  return i.param == transport::tcp         ? "tcp"
         : i.param == transport::same_host ? "same_host"
                                           : "in_process";
}

// The receiver's duties over every kind of connection: each waits for input beside the
// exchange, which reads its own reply, in its own way.
class DbsClientStorageReceiver : public ::testing::TestWithParam<transport> {};
INSTANTIATE_TEST_SUITE_P(Kinds, DbsClientStorageReceiver, all_transports, transport_name);

TEST(DbsClientStorageLogin, SendsUserAndPasswordOrTheProcessIdentity) {
  struct login_case {
    const char* user;
    const char* password;
    std::string expected;
  };
  // User and password are joined with a colon, which stays when the password is null: u with no
  // password gives u: as text.
  const login_case cases[] = {
      {"u", nullptr, "u:"},
      {"alice", "secret", "alice:secret"},
      // Anonymous clients are told apart by host and process.
      {nullptr, nullptr, socket_t::get_host_name() + "/" + std::to_string(getpid())},
  };
  for (const login_case& c : cases) {
    connection conn;
    ASSERT_TRUE(conn.open(nullptr, c.user, c.password));
    EXPECT_EQ(conn.server.login_text(), c.expected);
    conn.storage->close();
    EXPECT_TRUE(conn.app.events().empty()) << "close must not report a disconnection";
    auto reqs = conn.server.requests();
    // The login is kept apart from the requests, so after an open and a close the logout is the
    // only one recorded.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header.cmd, cmd_logout);
  }
}

TEST(DbsClientStorageLogin, RefusalAndByeFailTheOpenAfterTheCallbacks) {
  {
    connection conn;
    // Set before open, since the server answers the login during that call. The reason reaches the
    // application as a message ahead of the refusal itself.
    conn.server.login_reply = cmd_refused;
    conn.server.refuse_reason = 7;
    EXPECT_FALSE(conn.open());
    EXPECT_EQ(conn.app.events(), (std::vector<std::string>{"msg 7", "refused"}));
    EXPECT_FALSE(conn.storage->is_connected());
  }
  {
    connection conn;
    conn.server.login_reply = cmd_bye;
    EXPECT_FALSE(conn.open());
    // A goodbye during login is reported as a disconnection, with no refusal before it.
    EXPECT_EQ(conn.app.events(), (std::vector<std::string>{"bye"}));
  }
}

TEST(DbsClientStorageLogin, UnreachableServerFailsWithoutConnection) {
  recording_application app;
  dbs_client_storage s(&app, 0);
  // One attempt without a delay lets the failure return quickly.
  s.connect_attempts = 1;
  s.connect_delay = 0;
  EXPECT_FALSE(s.open("!nobody:1", "u", "p"));
  EXPECT_FALSE(s.is_connected());
}

// Every request of the table: what goes out and how the reply is read.
TEST(DbsClientStorageRequests, EachOperationSendsItsHeaderAndReadsItsReply) {
  struct request_case {
    const char* name;
    std::function<void(dbs_client_storage&)> call;  // performs the operation, checks result
    dbs_request expected;                            // first header that must arrive
    std::function<void(scripted_server&, const received_request&)> reply;
  };
  // The header is captured by value because the handler runs later, when the argument of this
  // lambda is gone.
  auto reply_header = [](dbs_request h) {
    return [h](scripted_server& s, const received_request&) { s.send(h); };
  };
  // The third value after the command carries the main number of a request or reply, such as an
  // opid or a body size. The used size comes in two halves, so 5 and 7 make 0x0000000500000007. An
  // unknown class is a reply without a body: the call succeeds and must clear what the buffer held
  // before. Cases with a null reply are one-way requests.
  const request_case cases[] = {
      {"allocate", [](dbs_client_storage& s) { EXPECT_EQ(s.allocate(9, 100, 1, 0x10005), 0x10010u); },
       header(cmd_alloc, 1, 9, 100, 0x10005), reply_header(header(cmd_location, 0, 0, 0x10010))},
      {"lock granted", [](dbs_client_storage& s) { EXPECT_TRUE(s.lock(0x10001, lck_exclusive, 1)); },
       header(cmd_lock, 2, 1, 0x10001), reply_header(header(cmd_lock_result, 1))},
      {"lock refused", [](dbs_client_storage& s) { EXPECT_FALSE(s.lock(0x10001, lck_shared, 0)); },
       header(cmd_lock, 1, 0, 0x10001), reply_header(header(cmd_lock_result, 0))},
      {"used size", [](dbs_client_storage& s) { EXPECT_EQ(s.get_used_size(), 0x0000000500000007ull); },
       header(cmd_get_size), reply_header(header(cmd_location, 0, 0, 5, 7))},
      {"start gc", [](dbs_client_storage& s) { EXPECT_EQ(s.start_gc(), 1); },
       header(cmd_gc_request), reply_header(header(cmd_gc_started, 1))},
      {"get class", [](dbs_client_storage& s) {
         std::vector<std::uint8_t> buf;
         EXPECT_TRUE(s.get_class(12, buf));
         EXPECT_EQ(buf, (std::vector<std::uint8_t>{1, 2, 3}));
       },
       header(cmd_get_class, 0, 12),
       [](scripted_server& s, const received_request&) {
         const std::uint8_t body[] = {1, 2, 3};
         s.send(header(cmd_class, 0, 0, 3), body, 3);
       }},
      {"unknown class", [](dbs_client_storage& s) {
         std::vector<std::uint8_t> buf{9};
         EXPECT_TRUE(s.get_class(13, buf));
         EXPECT_TRUE(buf.empty());
       },
       header(cmd_get_class, 0, 13), reply_header(header(cmd_class))},
      {"unlock", [](dbs_client_storage& s) { s.unlock(0x10002, 0); }, header(cmd_unlock, 0, 0, 0x10002),
       nullptr},
      {"deallocate", [](dbs_client_storage& s) { s.deallocate(0x10003); }, header(cmd_free, 0, 0, 0x10003),
       nullptr},
      {"message", [](dbs_client_storage& s) { s.send_message(42); }, header(cmd_user_msg, 0, 0, 42), nullptr},
  };
  for (const request_case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection for each case makes the request under test the first one recorded.
    connection conn;
    auto reply = c.reply;
    ASSERT_TRUE(conn.open([reply](scripted_server& s, const received_request& r) {
      // The logout sent by close also reaches this handler and must not be answered with the reply
      // of the case.
      if (reply && r.header.cmd != cmd_logout) reply(s, r);
    }));
    c.call(*conn.storage);
    // One-way operations return without an answer, so the server may not have read the request
    // yet.
    ASSERT_TRUE(conn.server.wait_for(1));
    EXPECT_EQ(conn.server.requests()[0].header, c.expected);
    conn.storage->close();
  }
}

TEST(DbsClientStorageRequests, BodiesOfClassUserAndBulkRequests) {
  connection conn;
  ASSERT_TRUE(conn.open([](scripted_server& s, const received_request& r) {
    if (r.header.cmd == cmd_put_class) s.send(header(cmd_class_id, 0, 17));
    // The reply holds one 4-byte opid for each object, high byte first, with the body size of 8 in
    // its header.
    if (r.header.cmd == cmd_bulk_alloc) {
      std::uint8_t body[8];
      put_be32(body, 0x20000);
      put_be32(body + 4, 0x20001);
      s.send(header(cmd_opids, 0, 0, 8), body, 8);
    }
  }));
  dbs_class_descriptor d;
  d.fields.push_back(dbs_field_entry{fld_signed_integer, 0, 4, 1, 0});
  d.fixed_size = 4;
  ASSERT_EQ(d.set_names("point", {"x"}), descriptor_status::ok);
  EXPECT_EQ(conn.storage->put_class(d), 17);

  conn.storage->add_user("bob", "pw");
  conn.storage->del_user("bob");

  // The second size has bit 31 set, which must show up as bit 0 of the request's flags while the
  // size itself is sent unchanged.
  const std::uint32_t sizes[] = {10, 0x80000020};
  const cpid_t cpids[] = {5, 6};
  const opid_t cluster[] = {0, 0x10000};
  opid_t got[2] = {};
  ASSERT_TRUE(conn.storage->bulk_allocate(sizes, cpids, 2, got, 2, cluster));
  EXPECT_EQ(got[0], 0x20000u);
  EXPECT_EQ(got[1], 0x20001u);

  ASSERT_TRUE(conn.server.wait_for(4));
  auto reqs = conn.server.requests();
  EXPECT_EQ(reqs[0].header.cmd, cmd_put_class);
  EXPECT_EQ(reqs[0].tail, d.pack());
  // The lengths count the terminators: bob takes 4 bytes and pw takes 3, which together make the
  // 7-byte tail checked next.
  EXPECT_EQ(reqs[1].header, header(cmd_add_user, 0, 0, 4, 3));
  EXPECT_EQ(std::string(reqs[1].tail.begin(), reqs[1].tail.end()), std::string("bob\0pw\0", 7));
  EXPECT_EQ(reqs[2].header, header(cmd_del_user, 0, 0, 4));
  // Bit 0: a size with bit 31; bit 1: cluster opids present. Sizes, cluster opids, cpids.
  EXPECT_EQ(reqs[3].header, header(cmd_bulk_alloc, 0x03, 0, 2, 2));
  // Two sizes and two cluster opids of 4 bytes each come first, then two class ids of 2 bytes, 20
  // bytes in all.
  const std::vector<std::uint8_t> bulk = {0, 0, 0, 10, 0x80, 0, 0, 0x20, 0, 0, 0, 0,
                                          0, 1, 0, 0,  0,    5, 0, 6};
  EXPECT_EQ(reqs[3].tail, bulk);
}

TEST(DbsClientStorageRequests, CommitCarriesParticipantsAndChecksum) {
  connection conn;
  // The reply depends on the checksum, so a commit with a wrong one would return 0. The first
  // status also carries the transaction identifier 77. The second is sent right behind it and has
  // to be kept until wait_global_outcome asks for it.
  ASSERT_TRUE(conn.open([](scripted_server& s, const received_request& r) {
    if (r.header.cmd != cmd_transaction) return;
    bool good = transaction_checksum_ok(r.header, r.tail.data(), r.tail.size());
    s.send(header(cmd_transaction_status, good ? 1 : 0, 0, 0, 77));
    s.send(header(cmd_transaction_status, 1));  // the global outcome
  }));
  std::vector<std::uint8_t> buf;
  // Must come before records are appended to the buffer, since it starts the transaction body.
  conn.storage->begin_transaction_buffer(buf);
  object_record_header rec;
  rec.flags = 1;
  rec.opid = 0x10000;
  rec.cpid = 2;
  rec.size = 3;
  const std::uint8_t data[] = {7, 8, 9};
  append_object_record(buf, rec, data);
  const sid_t sids[] = {1, 3};
  std::uint32_t tid = 0;
  EXPECT_EQ(conn.storage->commit_coordinator(2, sids, buf, tid), 1);
  EXPECT_EQ(tid, 77u);
  EXPECT_EQ(conn.storage->wait_global_outcome(), 1);
  auto reqs = conn.server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  transaction_body_view body;
  // The parser is given the number of participants because their ids stand in the body, and it has
  // to know how many there are to find the first record.
  ASSERT_EQ(parse_transaction_body(reqs[0].tail.data(), reqs[0].tail.size(), 2, body), ps_ok);
  EXPECT_EQ(body.participants, (std::vector<std::uint16_t>{1, 3}));
  ASSERT_EQ(body.records.size(), 1u);
  EXPECT_EQ(body.records[0].header, rec);
}

// A commit the server received but never answered may have happened (-1); one that a
// connection already gone could not carry did not (0).
TEST(DbsClientStorageRequests, AnUnansweredCommitIsUnknownAndAnUnsentOneRefused) {
  for (bool global : {false, true}) {
    SCOPED_TRACE(global);
    connection conn;
    ASSERT_TRUE(conn.open([global](scripted_server& s, const received_request& r) {
      if (r.header.cmd != cmd_transaction) return;
      if (global) s.send(header(cmd_transaction_status, 1, 0, 0, 5));  // the identifier only
      s.drop();
    }));
    // With two participants the first reply gives just the identifier and the outcome comes later.
    // With one, the first reply is the outcome itself, so the server's drop hits a different wait
    // in each pass.
    const sid_t sids[] = {0, 1};
    std::vector<std::uint8_t> buf;
    std::uint32_t tid = 0;
    conn.storage->begin_transaction_buffer(buf);
    if (global) {
      EXPECT_EQ(conn.storage->commit_coordinator(2, sids, buf, tid), 1);
      EXPECT_EQ(conn.storage->wait_global_outcome(), -1);
    } else {
      EXPECT_EQ(conn.storage->commit_coordinator(1, sids, buf, tid), -1);
    }
    // The storage has to know that the connection is gone before the next commit. Otherwise that
    // commit might still be sent, and its result would be -1 instead of 0.
    ASSERT_TRUE(conn.app.wait_for(1));
    conn.storage->begin_transaction_buffer(buf);
    EXPECT_EQ(conn.storage->commit_coordinator(1, sids, buf, tid), 0);
    conn.storage->close();
  }
}

TEST(DbsClientStorageRequests, RejectedQueryThrowsWithTheServersText) {
  connection conn;
  ASSERT_TRUE(conn.open([](scripted_server& s, const received_request& r) {
    if (r.header.cmd != cmd_query) return;
    // The server chooses its answer by the query text. A failure carries the message as a body of
    // 10 bytes, nine characters and the terminator.
    if (std::string(r.tail.begin(), r.tail.end()) == "x >") {
      s.send(header(cmd_query_result, 0, 0, 10), "bad query", 10);
    } else {
      s.send(header(cmd_query_result, 1, 0, 0, 0x10042));
    }
  }));
  // Serves as input and output: the search starts at this opid, and the reply moves it to 0x10042.
  opid_t at = 0x10000;
  std::vector<std::uint8_t> buf;
  EXPECT_TRUE(conn.storage->query(at, "x > 1", 4096, query_flag_send_members, 100, buf));
  EXPECT_EQ(at, 0x10042u);
  // Caught by hand rather than with EXPECT_THROW, because the text of the exception is checked as
  // well.
  try {
    (void)conn.storage->query(at, "x >", 4096, 0, 100, buf);
    FAIL() << "no exception";
  } catch (const QueryException& e) {
    EXPECT_STREQ(e.what(), "bad query");
  }
  auto reqs = conn.server.requests();
  // The 5 is the length of the query text, sent without a terminator. The start opid is the one
  // passed in, before the reply changed it.
  EXPECT_EQ(reqs[0].header, header(cmd_query, query_flag_send_members, 5, 0x10000, 4096, 100));
}

// The server's invalidations and messages that precede a reply reach the application before
// the exchange returns, in the order sent; a ping is answered on the way.
TEST_P(DbsClientStorageReceiver, DeliversInvalidationsAndMessagesBeforeTheReplyInOrder) {
  connection conn(GetParam());
  ASSERT_TRUE(conn.open([](scripted_server& s, const received_request& r) {
    if (r.header.cmd != cmd_get_size) return;
    // Mixes batches, single messages and a ping ahead of the one reply the exchange waits for, so
    // the receiver has to sort them by kind without changing their order.
    s.send_batch({header(cmd_invalidate, 0, 0, 5), header(cmd_invalidate, 0, 0, 6),
                  header(cmd_invalidate, 0, 0, 7)});
    s.send(header(cmd_ping));
    s.send_batch({header(cmd_user_msg, 0, 0, 100), header(cmd_user_msg, 0, 0, 101)});
    s.send(header(cmd_invalidate, 0, 0, 8));
    s.send(header(cmd_location, 0, 0, 0, 9));
  }));
  EXPECT_EQ(conn.storage->get_used_size(), 9u);
  // Checked without waiting: the callbacks must have run by the time the exchange returned.
  EXPECT_EQ(conn.app.events(), (std::vector<std::string>{"inv 5", "inv 6", "inv 7", "msg 100",
                                                          "msg 101", "inv 8"}));
  // The answer to the ping travels on its own, so the server may record it later than the exchange
  // ends.
  ASSERT_TRUE(conn.server.wait_for(2));
  EXPECT_EQ(conn.server.requests()[1].header, header(cmd_ping_ack));
}

TEST_P(DbsClientStorageReceiver, NotificationsDuringAnExchangeGoOutAsOneBatchAfterIt) {
  connection conn(GetParam());
  // Keeps the exchange open: the server's handler waits on it before replying, which gives the
  // test time to queue notifications.
  tarvo::event release_reply;
  ASSERT_TRUE(conn.open([&](scripted_server& s, const received_request& r) {
    if (r.header.cmd != cmd_get_size) return;
    release_reply.wait();
    s.send(header(cmd_location));
  }));
  std::thread requester([&] { (void)conn.storage->get_used_size(); });
  // Once the server has the request, the exchange is certainly under way. Without this wait the
  // first throw could go out on its own before it.
  ASSERT_TRUE(conn.server.wait_for(1));
  conn.storage->throw_object(0x10005);
  conn.storage->throw_object(0x10006);
  conn.storage->forget_object(0x10005);  // turns the queued throw into a forget
  release_reply.signal();
  requester.join();
  ASSERT_TRUE(conn.server.wait_for(2));
  // Outside an exchange a notification is written at once.
  conn.storage->forget_object(0x10007);
  ASSERT_TRUE(conn.server.wait_for(3));
  auto reqs = conn.server.requests();
  std::vector<dbs_request> batch = batch_of(reqs[1]);
  ASSERT_EQ(batch.size(), 2u);
  // The last argument of 1 says that one more entry follows. The forget keeps the place of the
  // throw it replaced, so it still comes before 0x10006.
  EXPECT_EQ(batch[0], header(cmd_forget, 0, 0, 0x10005, 1));
  EXPECT_EQ(batch[1], header(cmd_throw, 0, 0, 0x10006));
  EXPECT_EQ(reqs[2].header, header(cmd_forget, 0, 0, 0x10007));
}

TEST_P(DbsClientStorageReceiver, NotificationsFromAnInvalidationCallbackFollowTheBatch) {
  connection conn(GetParam());
  // Set before open so that no invalidation is missed. The callback uses the storage while the
  // receiver is still working through the batch, so throw_object must not wait for the receiver.
  conn.app.on_invalidate = [&](opid_t opid) { conn.storage->throw_object(opid); };
  ASSERT_TRUE(conn.open());
  // Sent without any request from the client, so the receiver has to pick it up while no exchange
  // is running.
  conn.server.send_batch({header(cmd_invalidate, 0, 0, 1), header(cmd_invalidate, 0, 0, 2),
                          header(cmd_invalidate, 0, 0, 3)});
  ASSERT_TRUE(conn.server.wait_for(1));
  std::vector<dbs_request> batch = batch_of(conn.server.requests()[0]);
  ASSERT_EQ(batch.size(), 3u);
  // The throws keep the order of the invalidations that caused them: opids 1, 2 and 3.
  for (std::size_t i = 0; i < 3; i++) EXPECT_EQ(batch[i].arg4, i + 1);
  EXPECT_EQ(conn.app.events().size(), 3u);
}

TEST_P(DbsClientStorageReceiver, PushedMessagesAreSentAsOneBatch) {
  connection conn(GetParam());
  ASSERT_TRUE(conn.open());
  conn.storage->send_messages();  // nothing queued: nothing sent
  conn.storage->push_message(1);
  conn.storage->push_message(2);
  conn.storage->push_message(3);
  conn.storage->send_messages();
  ASSERT_TRUE(conn.server.wait_for(1));
  // Reading the first request also shows that the empty send_messages above sent nothing, as that
  // would have taken this place.
  std::vector<dbs_request> batch = batch_of(conn.server.requests()[0]);
  ASSERT_EQ(batch.size(), 3u);
  // The first message carries 2 for the two that follow, and the last carries 0.
  EXPECT_EQ(batch[0], header(cmd_user_msg, 0, 0, 1, 2));
  EXPECT_EQ(batch[2], header(cmd_user_msg, 0, 0, 3));
}

// A server that says goodbye, or answers with the wrong reply, ends the connection: the
// waiting exchange fails instead of hanging, and the application hears of it once.
TEST_P(DbsClientStorageReceiver, ByeOrWrongReplyFailsTheExchangeAndReportsDisconnection) {
  // cmd_ok is a known command but not an answer to an allocation, so it must end the connection
  // just as a goodbye does.
  const std::uint8_t replies[] = {cmd_bye, cmd_ok};
  for (std::uint8_t reply : replies) {
    SCOPED_TRACE(int(reply));
    connection conn(GetParam());
    ASSERT_TRUE(conn.open([reply](scripted_server& s, const received_request& r) {
      if (r.header.cmd == cmd_alloc) s.send(header(reply));
    }));
    // The opid 0 stands for a failed allocation; a call that waited for another reply would never
    // return.
    EXPECT_EQ(conn.storage->allocate(2, 10, 0, 0), 0u);
    // The disconnection may be reported after the failed exchange has returned, so the events are
    // read only once one has arrived.
    ASSERT_TRUE(conn.app.wait_for(1));
    EXPECT_EQ(conn.app.events(), (std::vector<std::string>{"bye"}));
    EXPECT_EQ(conn.storage->get_used_size(), 0u) << "later exchanges fail at once";
    conn.storage->throw_object(5);  // dropped silently
    conn.storage->close();
  }
}

// The outcome of a commit across storages can arrive before the participant waits for it,
// with an invalidation in front: the receiver passes both on, and the wait takes the reply.
TEST_P(DbsClientStorageReceiver, ReplyThatArrivesBeforeItsExchangeWaits) {
  connection conn(GetParam());
  ASSERT_TRUE(conn.open([](scripted_server& s, const received_request& r) {
    if (r.header.cmd == cmd_get_size) s.send(header(cmd_location, 0, 0, 0, 5));
    if (r.header.cmd != cmd_subtransaction) return;
    // The invalidation is sent first, so its callback tells the test that the outcome is right
    // behind it.
    s.send(header(cmd_invalidate, 0, 0, 4));
    s.send(header(cmd_transaction_status, 1));
  }));
  std::vector<std::uint8_t> buf;
  conn.storage->begin_transaction_buffer(buf);
  const sid_t sids[] = {0, 3};
  // Sends the transaction without waiting for an answer. Its outcome is collected later by
  // wait_global_outcome.
  conn.storage->send_subtransaction(0, 2, sids, buf, 77);
  ASSERT_TRUE(conn.app.wait_for(1));
  sleep_ms(20);  // the reply is in before the wait begins
  EXPECT_EQ(conn.storage->wait_global_outcome(), 1);
  EXPECT_EQ(conn.app.events(), (std::vector<std::string>{"inv 4"}));
  EXPECT_EQ(conn.storage->get_used_size(), 5u) << "the next exchange takes its own reply";
}

TEST_P(DbsClientStorageReceiver, CountsTheBytesOfTheConnection) {
  connection conn(GetParam());
  ASSERT_TRUE(conn.open([](scripted_server& s, const received_request& r) {
    if (r.header.cmd == cmd_get_class) s.send(header(cmd_class, 0, 0, 4), "abcd", 4);
  }));
  // The counters already include the login, so the later checks use differences from these values.
  std::uint64_t sent0 = conn.storage->bytes_sent, received0 = conn.storage->bytes_received;
  // A header takes 16 bytes, and the login text of user, colon and password adds 3.
  EXPECT_EQ(sent0, 16u + 3u);   // login "u:p"
  EXPECT_EQ(received0, 16u);    // cmd_ok
  std::vector<std::uint8_t> buf;
  ASSERT_TRUE(conn.storage->get_class(2, buf));
  EXPECT_EQ(conn.storage->bytes_sent - sent0, 16u);
  // The reply is a 16-byte header followed by the 4 bytes of the class body.
  EXPECT_EQ(conn.storage->bytes_received - received0, 20u);
}

}  // namespace
}  // namespace tarvo

namespace tarvo {
namespace {

// Many threads exchange at once while the server interleaves invalidations whose callbacks
// throw objects: every thread gets its own reply, and every throw reaches the server.
class DbsClientStorageStress : public ::testing::TestWithParam<transport> {};
INSTANTIATE_TEST_SUITE_P(Kinds, DbsClientStorageStress, all_transports, transport_name);

TEST_P(DbsClientStorageStress, ConcurrentExchangesKeepTheirRepliesAndNotifications) {
  constexpr int threads = 8, rounds = 150;
  // The server's handler changes these counters while the test thread reads them. They are
  // declared before the connection so that they still exist while it shuts down.
  std::atomic<int> invalidations_sent{0};
  std::atomic<int> throws_received{0};
  connection conn(GetParam());
  conn.app.on_invalidate = [&](opid_t opid) { conn.storage->throw_object(opid); };
  ASSERT_TRUE(conn.open([&](scripted_server& s, const received_request& r) {
    // A batch is known by its first entry, and throws can stand behind a forget. Both kinds are
    // therefore decoded, and just the throws in them are counted.
    if (r.header.cmd == cmd_throw || r.header.cmd == cmd_forget)
      for (const dbs_request& n : batch_of(r)) throws_received += n.cmd == cmd_throw;
    if (r.header.cmd != cmd_alloc) return;
    if (r.header.arg4 % 3 == 0) {
      // One invalidation names the requested size and the other is always opid 1. Each callback
      // throws one object, so the throws must add up to the invalidations even though opid 1
      // repeats.
      s.send_batch({header(cmd_invalidate, 0, 0, r.header.arg4), header(cmd_invalidate, 0, 0, 1)});
      // Counted before the reply is sent, so the total is final once the workers have received
      // their last replies and are joined.
      invalidations_sent += 2;
    }
    // Returns the requested size as the opid, which lets a thread recognise its own reply.
    s.send(header(cmd_location, 0, 0, r.header.arg4));
  }));
  std::atomic<int> wrong{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; t++) {
    workers.emplace_back([&, t] {
      for (int i = 1; i <= rounds; i++) {
        // Unique across threads: thread 0 uses 1 to 150 and thread 7 uses 7001 to 7150. No size is
        // 0, so a failed allocation also counts as wrong.
        std::uint32_t size = std::uint32_t(t * 1000 + i);
        if (conn.storage->allocate(2, size, 0, 0) != size) wrong++;
        // The offset keeps these opids above the largest thrown one, 7150. A forget for a queued
        // throw would replace it and make the count of throws too low.
        if (i % 10 == 0) conn.storage->forget_object(0x100000 + size);  // never a thrown opid
      }
    });
  }
  for (std::thread& w : workers) w.join();
  EXPECT_EQ(wrong, 0);
  // Throws are not answered, so some may still be on their way after the join. The loop waits up
  // to 500 times 10 ms, about five seconds, and ends as soon as the counts match.
  for (int i = 0; i < 500 && throws_received < invalidations_sent; i++) sleep_ms(10);
  EXPECT_EQ(throws_received.load(), invalidations_sent.load());
  // Each invalidation must have reached the application exactly once, with no disconnection
  // reported among the events.
  EXPECT_TRUE(conn.app.events().size() == std::size_t(invalidations_sent.load()));
}

}  // namespace
}  // namespace tarvo
