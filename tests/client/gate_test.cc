// Reads without the global lock: a second-generation cached copy is read through its handle's
// gate, biased to the thread that uses it or shared once several do, while another thread
// holds the lock; an invalidation, a writer, the cache and a nested invocation of the same
// copy that arrive while a lock-free reader is inside treat it as an invocation in progress;
// an exception inside one aborts the enclosing transaction.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "client/object_monitor.h"
#include "fake_server.h"
#include "mop_test_classes.h"

namespace tarvo::test {

// A copy whose const methods can be held open, call themselves again, or throw.
class probe : public typed::persistent<probe> {
 public:
  std::int32_t value = 0;
  typed::ref<probe> next;

  std::int32_t get() const { return value; }
  // Reports that it is inside, then stays until released.
  std::int32_t get_when(std::atomic<int>& stage) const {
    stage = 1;
    while (stage.load() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return value;
  }
  std::int32_t plus_self(const typed::ref<probe>& self) const { return value + self->get(); }
  std::int32_t fail() const { throw std::runtime_error("inside a read"); }
  typed::ref<probe> following() const { return next; }
  void add(std::int32_t d) { value += d; }
  void link(typed::ref<probe> n) { next = n; }
};

class probe_root : public typed::persistent<probe_root, storage_root> {
 public:
  typed::ref<probe> first;
  typed::ref<probe> head() const { return first; }
  void set(typed::ref<probe> f) { first = f; }
};

TARVO_CLASS(probe, tarvo::mop::optimistic, value, next)
TARVO_CLASS(probe_root, tarvo::mop::optimistic, first)

namespace {

using namespace std::chrono_literals;

bool is_open(const typed::ref<probe>& r) { return r.handle()->gate.load() != gate_closed; }

bool present(const typed::ref<probe>& r) {
  object_lock_guard l;
  return copy_present(r.handle());
}

std::uint16_t invocations(const typed::ref<probe>& r) {
  object_lock_guard l;
  return copy_present(r.handle()) ? r.handle()->obj->n_invokations : 0;
}

// The two forms of an open gate: biased to the one thread that used the copies (the test's
// main thread, which loaded them), and shared once another thread used them too.
enum class form { biased, shared };

class gate_test : public ::testing::TestWithParam<form> {
 protected:
  static constexpr int n = 8;

  void SetUp() override {
    ASSERT_TRUE(writer.open_fake());
    auto root = typed::root<probe_root>(writer);
    typed::transaction t;
    typed::ref<probe> first;
    for (int i = n; i >= 1; --i) {
      auto p = typed::make<probe>();
      p.write()->add(i);
      p.write()->link(first);
      first = p;
    }
    root.write()->set(first);
    ASSERT_TRUE(t.commit());
    ASSERT_TRUE(reader.open_fake());
    for (auto p = typed::root<probe_root>(reader)->head(); p; p = p->following()) items.push_back(p);
    // Used again below the head of the first generation: every copy but the last is in the
    // second generation and its gate is open.
    for (int round = 0; round < 2; ++round)
      for (auto& p : items) (void)p->get();
    for (int i = 0; i < n - 1; ++i) ASSERT_TRUE(is_open(items[size_t(i)])) << i;
    for (int i = 0; i < n - 1; ++i)
      ASSERT_TRUE(gate_is_biased(items[size_t(i)].handle()->gate.load())) << i;
    if (GetParam() == form::shared) {
      // Read by another thread (through the bracket), then open to every thread.
      std::thread([&] {
        for (auto& p : items) (void)p->get();
      }).join();
      for (int i = 0; i < n - 1; ++i)
        ASSERT_EQ(items[size_t(i)].handle()->gate.load(), gate_open_shared) << i;
    }
  }
  void TearDown() override { set_cache_limits(1048576, 1048576); }

  // Another client adds d to the first item and commits, which invalidates the reader's copy.
  void first_item_write(std::int32_t d) {
    typed::root<probe_root>(writer)->head().write()->add(d);
  }

  // Runs fn on a thread that reads the copies lock-free: the main thread for biased gates,
  // another one for shared gates (registered as a reader by its first read).
  template <class Fn>
  auto on_reader(Fn fn) {
    if (GetParam() == form::biased) return fn();
    return std::async(std::launch::async, [&] {
             (void)items[n - 1]->get();
             return fn();
           }).get();
  }

  // x->get_when on a reading thread and `during` on another one while that read is inside,
  // checked to be lock-free (no invocation counted); returns what the read returned.
  template <class Fn>
  std::int32_t read_while(const typed::ref<probe>& x, Fn during) {
    std::atomic<int> stage{0};
    auto other = [&] {
      while (stage.load() != 1) std::this_thread::sleep_for(1ms);
      EXPECT_EQ(invocations(x), 0u) << "the read took the bracket";
      during();
      stage = 2;
    };
    if (GetParam() == form::biased) {
      std::thread t(other);
      const std::int32_t v = x->get_when(stage);
      t.join();
      return v;
    }
    auto f = std::async(std::launch::async, [&] {
      (void)items[n - 1]->get();
      return x->get_when(stage);
    });
    other();
    return f.get();
  }

  fake_store store;
  fake_database writer{{&store}};
  fake_database reader{{&store}};
  std::vector<typed::ref<probe>> items;
};

TEST_P(gate_test, warm_reads_and_reference_copies_need_no_lock) {
  std::atomic<bool> walked{false}, waited{false};
  std::thread lock_holder;
  const std::int32_t sum = on_reader([&] {
    std::promise<void> locked;
    lock_holder = std::thread([&] {
      object_lock_guard l;
      locked.set_value();
      for (int i = 0; i < 200 && !walked; ++i) std::this_thread::sleep_for(10ms);
      waited = !walked;
    });
    locked.get_future().wait();
    // Along the copies with open gates, taking and dropping references on the way.
    std::int32_t s = 0;
    typed::ref<probe> p = items[0];
    for (int i = 0; i < n - 2; ++i) {
      s += p->get();
      p = p->following();
    }
    s += p->get();
    walked = true;
    return s;
  });
  lock_holder.join();
  EXPECT_FALSE(waited) << "a warm walk waited for the global lock";
  EXPECT_EQ(sum, (n - 1) * n / 2);
  EXPECT_EQ(items[0].handle()->used.load(), 1u) << "the cache does not see the use";
}

TEST_P(gate_test, invalidation_during_a_lock_free_read_drops_the_copy_after_it) {
  typed::ref<probe> x = items[0];
  const std::int32_t v = read_while(x, [&] {
    first_item_write(1);  // the reader's copy is invalidated while the read is inside
    object_lock_guard l;
    ASSERT_TRUE(copy_present(x.handle()));
    EXPECT_NE(x.handle()->obj->state & object_header::invalidated, 0u);
    EXPECT_EQ(x.handle()->obj->n_invokations, 1u);
    EXPECT_FALSE(is_open(x));
  });
  EXPECT_EQ(v, 1);  // the read saw the copy it started with
  EXPECT_FALSE(present(x));
  EXPECT_EQ(x->get(), 2);  // loaded afresh
}

TEST_P(gate_test, writer_waits_for_a_lock_free_reader_of_the_same_copy) {
  typed::ref<probe> x = items[1];
  std::future<void> w;
  EXPECT_EQ(read_while(x, [&] {
              w = std::async(std::launch::async, [&] { x.write()->add(10); });
              EXPECT_EQ(w.wait_for(100ms), std::future_status::timeout) << "the writer did not wait";
            }),
            2);
  w.get();
  EXPECT_EQ(x->get(), 12);
}

TEST_P(gate_test, cache_keeps_a_copy_a_lock_free_reader_is_in) {
  typed::ref<probe> x = items[2];
  EXPECT_EQ(read_while(x, [&] {
              set_cache_limits(1, 1);
              // Each commit releases its copy into the second generation, over its limit now.
              for (int i = 3; i < n; ++i) items[size_t(i)].write()->add(0);
              EXPECT_TRUE(present(x));
            }),
            3);
  EXPECT_TRUE(present(x));
  EXPECT_EQ(x->get(), 3);
}

TEST_P(gate_test, nested_read_of_the_same_copy_in_the_same_thread) {
  typed::ref<probe> x = items[3];
  EXPECT_EQ(on_reader([&] { return x->plus_self(x); }), 8);
  {
    object_lock_guard l;
    EXPECT_EQ(x.handle()->obj->n_invokations, 0u);
    EXPECT_FALSE(x.handle()->obj->monitor != nullptr && x.handle()->obj->monitor->is_busy());
  }
  EXPECT_TRUE(is_open(x));  // open again once both ended
}

TEST_P(gate_test, exception_inside_a_lock_free_read_aborts_the_transaction) {
  typed::ref<probe> changed = items[4], failing = items[5];
  on_reader([&] {
    typed::transaction t;
    changed.write()->add(100);
    EXPECT_THROW((void)failing->fail(), std::runtime_error);
    (void)t.commit();
  });
  fake_database check({&store});
  ASSERT_TRUE(check.open_fake());
  auto p = typed::root<probe_root>(check)->head();
  for (int i = 0; i < 4; ++i) p = p->following();
  EXPECT_EQ(p->get(), 5) << "the change of an aborted transaction was committed";
}

// All references on h, wherever they are counted.
std::int32_t references(hnd* h) {
  object_lock_guard l;
  return h->access.load() + h->biased_refs.load();
}

TEST_P(gate_test, references_taken_lock_free_are_counted_when_the_gate_closes) {
  typed::ref<probe> x = items[6];
  const std::int32_t before = references(x.handle());
  std::vector<typed::ref<probe>> copies =
      on_reader([&] { return std::vector<typed::ref<probe>>(4, x); });
  EXPECT_EQ(references(x.handle()), before + 4);
  std::thread([&] { x.write()->add(0); }).join();  // closes the gate on another thread
  {
    object_lock_guard l;
    EXPECT_EQ(x.handle()->biased_refs.load(), 0);
    EXPECT_EQ(x.handle()->access.load(), before + 4);
  }
  std::thread([&] { copies.resize(2); }).join();
  copies.clear();
  EXPECT_EQ(references(x.handle()), before);
  EXPECT_EQ(x->get(), 7);
}

// The reading thread keeps taking and dropping references while another client's changes
// close the gates on another thread: no count is lost or counted twice.
TEST_P(gate_test, reference_counts_stay_exact_while_gates_close) {
  std::vector<std::int32_t> before;
  for (auto& p : items) before.push_back(references(p.handle()));
  std::atomic<bool> stop{false};
  std::thread changes([&] {
    for (int i = 0; i < 30; ++i) first_item_write(1);
    stop = true;
  });
  on_reader([&] {
    std::vector<typed::ref<probe>> held;
    while (!stop) {
      for (auto p = items[0]; p; p = p->following()) held.push_back(p);
      held.erase(held.begin(), held.begin() + std::ptrdiff_t(held.size() / 2));
    }
  });
  changes.join();
  EXPECT_EQ(items[0]->get(), 1 + 30);  // loaded again: its field counts on the next item again
  for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(references(items[i].handle()), before[i]) << i;
}

// Readers on several threads over the same copies while another client keeps changing one
// of them: every read sees a whole value and nothing is lost.
TEST_P(gate_test, concurrent_lock_free_readers_and_invalidations) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  std::atomic<long> reads{0};
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        std::int32_t sum = 0;
        for (auto p = items[0]; p; p = p->following()) sum += p->get();
        EXPECT_GE(sum, n * (n + 1) / 2);
        reads++;
      }
    });
  }
  for (int i = 0; i < 50; ++i) first_item_write(1);
  while (reads.load() < 200) std::this_thread::sleep_for(1ms);
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(items[0]->get(), 1 + 50);
}

INSTANTIATE_TEST_SUITE_P(forms, gate_test, ::testing::Values(form::biased, form::shared),
                         [](const ::testing::TestParamInfo<form>& i) {
                           return i.param == form::biased ? "biased" : "shared";
                         });

}  // namespace
}  // namespace tarvo::test
