/*
 * Exercises a channel from both ends: what the receiver reports for a waiting value, an empty
 * queue and a closed channel, and what a sender learns once the receiver is gone. Names bound by
 * `auto [tx, rx]` live until the test returns, so tests that need an end to go earlier move it
 * into a local `gone` inside its own block. The closing rules are first checked on one thread with
 * try_recv, where timing plays no part; later tests move senders to other threads and wait with
 * generous limits.
 */
#include "channel.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace taliq_desktop {
namespace {

using namespace std::chrono_literals;

TEST(Channel, DeliversInOrderThenReportsEmptyWhileASenderLives) {
  auto [tx, rx] = channel<int>();
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(tx.send(2));
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
}

TEST(Channel, ClosesOnlyWhenTheLastSenderGoesAndAfterTheQueueIsDrained) {
  auto [tx, rx] = channel<std::string>();
  {
    Sender<std::string> copy = tx;
    // The moved-from `tx` stays in scope for the whole test, so a move has to hand over its place
    // in the sender count; otherwise the channel would never report Closed below.
    Sender<std::string> moved = std::move(tx);
    copy.send("last words");
  }
  EXPECT_EQ(rx.try_recv(), "last words");
  EXPECT_EQ(rx.try_recv().error(), RecvError::Closed);
  EXPECT_EQ(rx.recv_for(1h).error(), RecvError::Closed);  // returns at once, no wait
}

TEST(Channel, CopyAssignmentKeepsTheCountRight) {
  auto [tx, rx] = channel<int>();
  auto [other_tx, other_rx] = channel<int>();
  Sender<int> extra = other_tx;
  extra = tx;  // leaves the other channel, joins this one
  { auto gone = std::move(other_tx); }
  // Assigning over `extra` must have released its hold on this channel. Had it not, `extra` would
  // still count as a sender here and the answer would be Empty.
  EXPECT_EQ(other_rx.try_recv().error(), RecvError::Closed);
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);  // `extra` still holds it open
  { auto gone = std::move(extra); }
  EXPECT_EQ(rx.try_recv().error(), RecvError::Closed);
}

TEST(Channel, SendFailsOnceTheReceiverIsGoneAndDropsQueuedValues) {
  auto [tx, rx] = channel<std::shared_ptr<int>>();
  auto value = std::make_shared<int>(7);
  tx.send(value);
  { auto gone = std::move(rx); }
  // The queue held the second reference. It must go with the receiver, even though `tx` is still
  // alive.
  EXPECT_EQ(value.use_count(), 1);
  EXPECT_FALSE(tx.send(value));
}

// Values a newer one supersedes leave the queue, wherever they wait; the rest keep their
// order, and the newer value goes to the back carrying what it took over.
TEST(Channel, ASupersedingValueReplacesTheQueuedOnesItNames) {
  struct Message {
    char kind;  // 'p': progress, anything else is kept
    int value;
    int replaced = 0;
  };
  auto supersedes = [](Message& newer, const Message& queued) {
    if (queued.kind != 'p' || newer.kind != 'p') return false;
    // Counts carry over along a chain: 3 takes over 1 and gets 1 + 0 = 1, then 4 takes over 3 and
    // gets 1 + 1 = 2.
    newer.replaced += 1 + queued.replaced;
    return true;
  };
  auto [tx, rx] = channel<Message>();
  EXPECT_TRUE(tx.send_superseding({'p', 1}, supersedes));
  EXPECT_TRUE(tx.send({'l', 2}));
  EXPECT_TRUE(tx.send_superseding({'p', 3}, supersedes));
  EXPECT_TRUE(tx.send_superseding({'p', 4}, supersedes));
  EXPECT_TRUE(tx.send_superseding({'f', 5}, supersedes));  // supersedes nothing
  std::vector<std::pair<char, int>> got;
  while (auto message = rx.try_recv()) {
    got.emplace_back(message->kind, message->value);
    if (message->value == 4) {
      EXPECT_EQ(message->replaced, 2);  // 1 through 3
    }
  }
  EXPECT_EQ(got, (std::vector<std::pair<char, int>>{{'l', 2}, {'p', 4}, {'f', 5}}));
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send_superseding({'p', 6}, supersedes));
}

TEST(Channel, RecvForTimesOutWhenNothingArrives) {
  auto [tx, rx] = channel<int>();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv_for(30ms).error(), RecvError::Empty);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() - 1s).error(), RecvError::Empty);
}

TEST(Channel, RecvWakesForAValueOrTheLastSenderFromAnotherThread) {
  auto [tx, rx] = channel<int>();
  // The lambda owns the sole sender, so the channel closes when the thread is done with it. It
  // isn't mutable, so send has to be callable on a const Sender.
  std::thread producer([sender = std::move(tx)] {
    std::this_thread::sleep_for(20ms);
    sender.send(42);
    std::this_thread::sleep_for(20ms);
  });
  EXPECT_EQ(rx.recv_for(10s), 42);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv_for(10s).error(), RecvError::Closed);
  // Well under the 10 s wait, so a receiver that merely timed out would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  producer.join();
}

TEST(Channel, ManySendersLoseNothing) {
  auto [tx, rx] = channel<int>();
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([sender = tx, t] {
      for (int i = 0; i < 1000; ++i) {
        sender.send(t * 1000 + i);
      }
    });
  }
  { auto gone = std::move(tx); }
  std::vector<int> last(4, -1);
  int count = 0;
  while (auto value = rx.recv_for(10s)) {
    // Undoes the producers' numbering: 2005 is item 5 of sender 2. Starting `last` at -1 lets item
    // 0 pass.
    const int t = *value / 1000;
    EXPECT_GT(*value % 1000, last[static_cast<std::size_t>(t)]);  // each sender's order holds
    last[static_cast<std::size_t>(t)] = *value % 1000;
    ++count;
  }
  EXPECT_EQ(count, 4000);
  for (auto& producer : producers) {
    producer.join();
  }
}

}  // namespace
}  // namespace taliq_desktop
