/*
 * Tests base's channels and task groups. Channels are shared handles made by MakeChannel: Send
 * blocks until there is room or a receiver, or until its stop token fires, and Recv returns false
 * once the channel is closed and drained. TaskGroup runs tasks that receive the group's stop
 * token. Wait returns the first error, and that first error also stops the token. The tests cover
 * order, hand-over at capacity 0, fan-out, withdrawn sends, SendAll, nested tasks, parent
 * cancellation, exception translation and unwinding.
 */
#include "base/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <ios>
#include <new>
#include <numeric>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/task_group.hpp"

namespace kavro::base {
namespace {

TEST(Channel, KeepsOrderAndEndsWhenClosedAndDrained) {
  // Capacity 0 is a direct hand-over; 1 and 100 buffer values.
  for (size_t capacity : {size_t{0}, size_t{1}, size_t{100}}) {
    auto ch = MakeChannel<int>(capacity);
    std::jthread producer([ch] {
      for (int i = 0; i < 5000; ++i) ASSERT_TRUE(ch->Send(i, {}));
      // Without Close the receiving loop below would never end; Recv keeps returning buffered
      // values until they run out.
      ch->Close();
    });
    std::vector<int> got;
    int value = 0;
    while (ch->Recv(value)) got.push_back(value);
    std::vector<int> want(5000);
    std::iota(want.begin(), want.end(), 0);
    EXPECT_EQ(got, want) << "capacity " << capacity;
  }
}

TEST(Channel, HandOverWaitsForTheReceiver) {
  auto ch = MakeChannel<int>(0);
  std::atomic<bool> sent{false};
  std::jthread producer([&] {
    // With capacity 0, Send returns only once a receiver has taken the value.
    ch->Send(7, {});
    sent = true;
  });
  // No receiver yet: the send cannot have completed. (A late check could only miss a fault,
  // never report a false one.)
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(sent);
  int value = 0;
  ASSERT_TRUE(ch->Recv(value));
  EXPECT_EQ(value, 7);
  producer.join();
  EXPECT_TRUE(sent);
}

TEST(Channel, SharedByManyReceiversEachValueOnce) {
  auto ch = MakeChannel<int>(0);
  std::mutex mutex;
  std::multiset<int> got;
  std::vector<std::jthread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      int value = 0;
      while (ch->Recv(value)) {
        std::lock_guard lock(mutex);
        got.insert(value);
      }
    });
  }
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(ch->Send(i, {}));
  ch->Close();
  // Destroying a jthread requests stop and joins, so every worker has finished and got is
  // complete.
  workers.clear();
  ASSERT_EQ(got.size(), 2000u);
  // Each value appears exactly once: none lost, none delivered twice.
  for (int i = 0; i < 2000; ++i) EXPECT_EQ(got.count(i), 1u);
}

TEST(Channel, CancelledSendIsWithdrawn) {
  for (size_t capacity : {size_t{0}, size_t{1}}) {
    auto ch = MakeChannel<int>(capacity);
    // Pre-filling capacity 1 makes the next Send block, as it does at capacity 0 with no receiver.
    if (capacity == 1) {
      ASSERT_TRUE(ch->Send(1, {}));  // fill it
    }
    std::stop_source stop;
    std::jthread producer([&] { EXPECT_FALSE(ch->Send(2, stop.get_token())); });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop.request_stop();
    producer.join();
    ch->Close();
    std::vector<int> got;
    int value = 0;
    while (ch->Recv(value)) got.push_back(value);
    // A cancelled send leaves nothing behind: 2 never appears, and only the pre-filled 1 remains.
    EXPECT_EQ(got, capacity == 1 ? std::vector<int>{1} : std::vector<int>{}) << capacity;
  }
}

TEST(Channel, SendAllDeliversEverythingToASlowReceiver) {
  auto ch = MakeChannel<int>(100);
  std::jthread producer([ch] {
    for (int round = 0; round < 20; ++round) {
      // Each round sends 257 values, more than the capacity of 100, so SendAll must block partway.
      // Round 1, for example, sends 257 to 513.
      std::vector<int> values(257);
      std::iota(values.begin(), values.end(), round * 257);
      ASSERT_TRUE(ch->SendAll(values, {}));
      // SendAll empties the vector it was given once every value is sent.
      EXPECT_TRUE(values.empty());
    }
    ch->Close();
  });
  int value = 0;
  int next = 0;
  while (ch->Recv(value)) {
    ASSERT_EQ(value, next++);
    // Yielding every 97 values slows the receiver so the sender fills the buffer.
    if (next % 97 == 0) std::this_thread::yield();
  }
  EXPECT_EQ(next, 20 * 257);
}

TEST(TaskGroup, WaitReturnsNothingWhenAllSucceed) {
  TaskGroup g;
  std::atomic<int> ran{0};
  for (int i = 0; i < 8; ++i)
    g.Go([&](std::stop_token) {
      ++ran;
      return Error();
    });
  EXPECT_TRUE(g.Wait().ok());
  EXPECT_EQ(ran, 8);
}

TEST(TaskGroup, FirstErrorCancelsBlockedSendersAndIsReturned) {
  // The three senders block on a channel nobody reads. The fourth task's error stops the group
  // token, their Sends return false, and Wait reports "boom" rather than their Cancelled.
  TaskGroup g;
  auto never = MakeChannel<int>(0);  // nobody receives: senders stay blocked until cancelled
  for (int i = 0; i < 3; ++i) {
    g.Go([never](std::stop_token stop) {
      CloseOnExit<int> close(never);
      if (!never->Send(1, stop)) return Cancelled();
      return Error();
    });
  }
  g.Go([](std::stop_token) { return Error::Msg("boom"); });
  Error err = g.Wait();
  EXPECT_EQ(err.text(), "boom");
  EXPECT_TRUE(g.Token().stop_requested());
}

TEST(TaskGroup, TasksStartedByTasksAreWaitedFor) {
  TaskGroup g;
  std::atomic<int> ran{0};
  g.Go([&](std::stop_token) {
    // A task may start further tasks; Wait also waits for them and reports their errors.
    g.Go([&](std::stop_token) {
      ++ran;
      return Error::Msg("inner");
    });
    ++ran;
    return Error();
  });
  EXPECT_EQ(g.Wait().text(), "inner");
  EXPECT_EQ(ran, 2);
}

TEST(TaskGroup, ParentCancellationAndExceptions) {
  std::stop_source parent;
  // Stopping the parent token stops the group's tasks; Cancelled's text is "context canceled".
  TaskGroup g(parent.get_token());
  auto ch = MakeChannel<int>(0);
  g.Go([ch](std::stop_token stop) { return ch->Send(1, stop) ? Error() : Cancelled(); });
  parent.request_stop();
  EXPECT_EQ(g.Wait().text(), "context canceled");
}

TEST(TaskGroup, ExceptionOfATaskIsItsErrorInTheProgramsOwnWords) {
  struct Case {
    std::function<void()> fail;
    std::string error;
  };
  // bad_alloc and the length_error that reserve throws past max_size both read "out of memory". An
  // ios_base::failure reads as its system error. out_of_range and a thrown int read "internal
  // error".
  const std::vector<Case> cases = {
      {[] { throw std::bad_alloc(); }, "out of memory"},
      {[] { std::vector<int>().reserve(std::vector<int>().max_size() + 1); }, "out of memory"},
      {[] { std::vector<int>().at(3); }, "internal error"},
      {[] {
         throw std::ios_base::failure("basic_filebuf::underflow error reading the file",
                                      std::error_code(EISDIR, std::system_category()));
       },
       "Is a directory"},
      {[] { throw 7; }, "internal error"},
  };
  for (const Case& c : cases) {
    TaskGroup g;
    g.Go([&](std::stop_token) -> Error {
      c.fail();
      return {};
    });
    EXPECT_EQ(g.Wait().text(), c.error);
  }
}

// The main flow of a pipeline fails (an allocation on a huge answer) after starting stages
// that now wait on channels nobody drains: leaving must end them, not wait for them forever.
TEST(TaskGroup, OwnerLeavingByAnExceptionEndsItsTasks) {
  auto read = MakeChannel<int>(0);
  auto passedOn = MakeChannel<int>(0);
  std::atomic<bool> started{false};
  auto leaveEarly = [&] {
    TaskGroup g;
    g.Go([read](std::stop_token stop) {
      CloseOnExit<int> close(read);
      // Sends forever, until cancellation makes Send return false.
      for (int i = 0;; ++i) {
        if (!read->Send(i, stop)) return Cancelled();
      }
    });
    g.Go([read, passedOn, &started](std::stop_token stop) {
      CloseOnExit<int> close(passedOn);
      int value = 0;
      while (read->Recv(value)) {
        started = true;
        if (!passedOn->Send(value, stop)) return Cancelled();
      }
      return Error();
    });
    while (!started) std::this_thread::yield();
    // Thrown only once the second task has taken a value: by then the first is blocked sending to
    // read and the second is blocked sending to passedOn.
    throw std::bad_alloc();
  };
  // The exception destroys g during unwinding; this returns only if that stops and ends both
  // blocked tasks.
  EXPECT_THROW(leaveEarly(), std::bad_alloc);
  int value = 0;
  // The second task's CloseOnExit closed passedOn when it returned on cancellation, so Recv fails
  // at once.
  EXPECT_FALSE(passedOn->Recv(value));  // closed on the way out
}

}  // namespace
}  // namespace kavro::base
