#include "base/parallel/bounded_blocking_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace halvestra::base::parallel {
namespace {

using namespace std::chrono_literals;

TEST(BoundedBlockingQueueTest, ZeroCapacityIsRefused) {
  ExceptionDispatcher dispatcher;
  try {
    BoundedBlockingQueue<int> queue(dispatcher, 0);
    FAIL();
  } catch (const rassert::RuntimeAssertError& e) {
    EXPECT_EQ(e.condition(), "capacity_ > 0U");
    EXPECT_EQ(e.function(), "BoundedBlockingQueue");
    EXPECT_EQ(e.message(), "0");
  }
}

TEST(BoundedBlockingQueueTest, FullQueueBlocksProducerAndCountsOnlyItsWait) {
  ExceptionDispatcher dispatcher;
  BoundedBlockingQueue<int> queue(dispatcher, 1);
  ASSERT_TRUE(queue.push(1));
  auto blocked = std::async(std::launch::async, [&] { return queue.push(2); });
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(queue.pop(), 1);
  EXPECT_TRUE(blocked.get());
  EXPECT_GT(queue.pushWaitSeconds(), 0.0);
  EXPECT_EQ(queue.popWaitSeconds(), 0.0);
  EXPECT_EQ(queue.maxDepth(), 1U);
  EXPECT_EQ(queue.pushCount(), 2U);
  EXPECT_EQ(queue.popCount(), 1U);
}

TEST(BoundedBlockingQueueTest, EmptyQueueBlocksConsumerUntilPush) {
  ExceptionDispatcher dispatcher;
  BoundedBlockingQueue<std::unique_ptr<int>> queue(dispatcher, 4);
  auto consumer = std::async(std::launch::async, [&] { return queue.pop(); });
  EXPECT_EQ(consumer.wait_for(30ms), std::future_status::timeout);
  ASSERT_TRUE(queue.push(std::make_unique<int>(9)));
  const auto item = consumer.get();
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(**item, 9);
  EXPECT_GT(queue.popWaitSeconds(), 0.0);
  EXPECT_EQ(queue.pushWaitSeconds(), 0.0);
}

TEST(BoundedBlockingQueueTest, CloseDrainsThenEnds) {
  ExceptionDispatcher dispatcher;
  BoundedBlockingQueue<std::string> queue(dispatcher, 3);
  for (const char* text : {"a", "b", "c"}) {
    ASSERT_TRUE(queue.push(text));
  }
  queue.close();
  EXPECT_FALSE(queue.push("d"));
  EXPECT_EQ(queue.pop(), "a");
  EXPECT_EQ(queue.tryPop(), "b");
  EXPECT_EQ(queue.pop(), "c");
  EXPECT_EQ(queue.pop(), std::nullopt);
  EXPECT_EQ(queue.maxDepth(), 3U);
}

TEST(BoundedBlockingQueueTest, CancelDiscardsItemsAndRefusesWork) {
  ExceptionDispatcher dispatcher;
  auto token = std::make_shared<int>(1);
  BoundedBlockingQueue<std::shared_ptr<int>> queue(dispatcher, 4);
  ASSERT_TRUE(queue.push(token));
  ASSERT_TRUE(queue.push(token));
  EXPECT_EQ(token.use_count(), 3);
  queue.cancel();
  EXPECT_EQ(token.use_count(), 1) << "queued items are destroyed by cancel";
  EXPECT_EQ(queue.pop(), std::nullopt);
  EXPECT_EQ(queue.tryPop(), std::nullopt);
  EXPECT_FALSE(queue.push(token));
  queue.close();
  EXPECT_TRUE(queue.cancelled());
}

TEST(BoundedBlockingQueueTest, TryPopNeverWaits) {
  ExceptionDispatcher dispatcher;
  BoundedBlockingQueue<int> queue(dispatcher, 1);
  EXPECT_EQ(queue.tryPop(), std::nullopt);
  ASSERT_TRUE(queue.push(4));
  auto blocked = std::async(std::launch::async, [&] { return queue.push(5); });
  EXPECT_EQ(blocked.wait_for(20ms), std::future_status::timeout);
  EXPECT_EQ(queue.tryPop(), 4);  // counted as a pop and wakes the producer
  EXPECT_TRUE(blocked.get());
  EXPECT_EQ(queue.popCount(), 1U);
  EXPECT_EQ(queue.popWaitSeconds(), 0.0);
}

TEST(BoundedBlockingQueueTest, GroupFailureWakesBlockedProducerAndConsumer) {
  ExceptionDispatcher dispatcher;
  BoundedBlockingQueue<int> full(dispatcher, 1);
  BoundedBlockingQueue<int> empty(dispatcher, 1);
  ASSERT_TRUE(full.push(0));
  auto producer = std::async(std::launch::async, [&] { return full.push(1); });
  auto consumer = std::async(std::launch::async, [&] { return empty.pop(); });
  EXPECT_EQ(producer.wait_for(30ms), std::future_status::timeout);
  std::thread failing([&] {
    try {
      throw std::runtime_error("boom");
    } catch (...) {
      dispatcher.dispatchCurrentException();
    }
  });
  failing.join();
  ASSERT_EQ(producer.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(producer.get());
  ASSERT_EQ(consumer.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(consumer.get(), std::nullopt);

  BoundedBlockingQueue<int> late(dispatcher, 2);
  EXPECT_TRUE(late.cancelled()) << "a queue made after the failure is cancelled at construction";
  EXPECT_EQ(late.pop(), std::nullopt);
}

TEST(BoundedBlockingQueueTest, DepthNeverExceedsCapacityUnderContention) {
  ExceptionDispatcher dispatcher;
  BoundedBlockingQueue<int> queue(dispatcher, 3);
  constexpr int kPerProducer = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < 3; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < kPerProducer; ++i) {
        ASSERT_TRUE(queue.push(i));
      }
    });
  }
  long long sum = 0;
  for (int i = 0; i < 3 * kPerProducer; ++i) {
    sum += *queue.pop();
  }
  for (auto& thread : producers) {
    thread.join();
  }
  EXPECT_EQ(sum, 3LL * kPerProducer * (kPerProducer - 1) / 2);
  EXPECT_LE(queue.maxDepth(), 3U);
  EXPECT_EQ(queue.popCount(), 3U * kPerProducer);
}

}  // namespace
}  // namespace halvestra::base::parallel
