#include "shell/main_loop.h"

#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
}  // namespace shell
