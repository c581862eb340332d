/*
 * Checks that one command call yields one answer, however many Reply copies exist or threads
 * compete, and that origin_of reduces an address to its origin. Answers collects whatever reaches
 * the sink, and each Reply test reads it after its inner block has released the replies.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "desktop/host.hpp"

namespace vf::desktop {
namespace {

struct Answers {
  std::mutex m;
  std::vector<std::pair<bool, std::string>> got;
  std::function<void(bool, std::string)> sink() {
    return [this](bool ok, std::string text) {
      // Replies may call the sink from several threads, so the vector is guarded.
      std::lock_guard lock(m);
      got.emplace_back(ok, std::move(text));
    };
  }
};

TEST(Reply, OnlyTheFirstAnswerReachesThePage) {
  Answers a;
  {
    Reply r = Reply::make("cmd", a.sink());
    // Copies share one answered state: after r resolves, a reject through copy returns false and
    // adds nothing.
    Reply copy = r;
    EXPECT_TRUE(r.resolve(Json{{"b", 1}, {"a", "x"}}));
    EXPECT_FALSE(copy.reject("late"));
    EXPECT_FALSE(r.resolve(2));
    EXPECT_TRUE(copy.answered());
  }
  ASSERT_EQ(a.got.size(), 1u);
  EXPECT_TRUE(a.got[0].first);
  EXPECT_EQ(a.got[0].second, R"({"a":"x","b":1})");
}

TEST(Reply, ADroppedCallIsStillAnsweredOnce) {
  // The temporary scope destroys the last Reply unanswered, which sends a rejection naming the
  // command.
  Answers a;
  { Reply r = Reply::make("turn_queue_submit", a.sink()); }
  ASSERT_EQ(a.got.size(), 1u);
  EXPECT_FALSE(a.got[0].first);
  EXPECT_EQ(a.got[0].second, "Command turn_queue_submit ended without an answer");
}

TEST(Reply, RacingThreadsProduceExactlyOneAnswer) {
  Answers a;
  {
    Reply r = Reply::make("x", a.sink());
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      // Odd i resolves and even i rejects, so both kinds compete.
      threads.emplace_back([r, i] { i % 2 ? (void)r.resolve(i) : (void)r.reject(std::to_string(i)); });
    }
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(a.got.size(), 1u);
}

TEST(Origin, IsSchemeHostAndPortInLowerCase) {
  EXPECT_EQ(origin_of("vfapp://localhost/index.html"), "vfapp://localhost");
  EXPECT_EQ(origin_of("HTTP://LocalHost:1420/?x#y"), "http://localhost:1420");
  EXPECT_EQ(origin_of("vfapp://localhost"), "vfapp://localhost");
  EXPECT_EQ(origin_of("about:blank"), "");
  EXPECT_EQ(origin_of("vfapp://localhost.evil.test/"), "vfapp://localhost.evil.test");
}

}  // namespace
}  // namespace vf::desktop
