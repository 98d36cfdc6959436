#include "shell/main_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <vector>

namespace shell {
namespace {

TEST(MainLoop, RunsTasksInOrderOnItsThreadUntilQuit) {
  MainLoop loop;
  std::vector<int> order;
  std::thread::id loop_thread;
  std::thread poster([&] {
    for (int i = 0; i < 3; ++i) loop.Post([&order, i] { order.push_back(i); });
    EXPECT_TRUE(loop.Send([&] { loop_thread = std::this_thread::get_id(); }));
    loop.PostQuit(7);
  });
  int code = loop.Run(nullptr);
  poster.join();
  EXPECT_EQ(code, 7);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(loop_thread, std::this_thread::get_id());
  EXPECT_FALSE(loop.Send([] {}));  // ended: nothing waits forever
}

TEST(MainLoop, AFailingTaskDoesNotEndTheLoop) {
  MainLoop loop;
  std::string seen;
  loop.Post([] { throw std::runtime_error("bad task"); });
  loop.Post([&] { loop.Send([&] { seen += "+nested"; }); });  // Send from the loop itself
  loop.PostQuit(0);
  EXPECT_EQ(loop.Run([&](const std::exception& e) { seen += e.what(); }), 0);
  EXPECT_EQ(seen, "bad task+nested");
}

// Whatever a task holds is released when the task cannot run: queued behind the quit, or
// posted after the end. Waiters held that way learn it instead of waiting forever.
TEST(MainLoop, TasksThatNeverRunAreDestroyed) {
  MainLoop loop;
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  loop.PostQuit(0);
  EXPECT_TRUE(loop.Post([held] { ++*held; }));
  held.reset();
  EXPECT_EQ(loop.Run(nullptr), 0);
  EXPECT_TRUE(watch.expired());

  held = std::make_shared<int>(0);
  watch = held;
  EXPECT_FALSE(loop.Post([held] { ++*held; }));
  held.reset();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace shell
