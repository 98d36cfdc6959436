// The main loop with a front end's own events (as a GUI toolkit brings):
// tasks from other threads wake a loop that waits for GUI events, and GUI
// events are not starved by a stream of tasks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/main_loop.h"

namespace shell {
namespace {

// Stands in for a toolkit's event queue: events are numbers, waiting blocks
// until an event arrives or wake() is called.
class FakeEventQueue {
 public:
  void Add(int event) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(event);
    cv_.notify_all();
  }
  void Wake() {
    std::lock_guard<std::mutex> lock(mu_);
    woken_ = true;
    cv_.notify_all();
  }
  // Returns the events handled.
  std::vector<int> Handle(bool block) {
    std::unique_lock<std::mutex> lock(mu_);
    if (block) cv_.wait(lock, [this] { return woken_ || !events_.empty(); });
    woken_ = false;
    std::vector<int> handled;
    handled.swap(events_);
    return handled;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> events_;
  bool woken_ = false;
};

TEST(MainLoopEventSource, TaskFromAnotherThreadWakesAWaitingLoop) {
  MainLoop loop;
  FakeEventQueue queue;
  std::atomic<int> blocking_waits{0};
  loop.SetEventSource(
      [&](bool block) {
        if (block) ++blocking_waits;
        queue.Handle(block);
      },
      [&] { queue.Wake(); });
  std::thread poster([&] {
    // Let the loop block first, so that only wake() can get the task run.
    while (blocking_waits == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    loop.Send([] {});
    loop.PostQuit(7);
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(loop.Run(nullptr), 7);
  poster.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(MainLoopEventSource, EventsAreHandledBetweenTasksAndInOrderWithThem) {
  MainLoop loop;
  FakeEventQueue queue;
  std::vector<std::string> trace;
  loop.SetEventSource(
      [&](bool block) {
        for (int e : queue.Handle(block)) trace.push_back("event" + std::to_string(e));
      },
      [&] { queue.Wake(); });
  // Each task makes a GUI event; a loop that ran the queue dry first would
  // handle all three events after the last task.
  for (int i = 1; i <= 3; ++i) {
    loop.Post([&, i] {
      trace.push_back("task" + std::to_string(i));
      queue.Add(i);
    });
  }
  loop.PostQuit(0);
  EXPECT_EQ(loop.Run(nullptr), 0);
  EXPECT_EQ(trace,
            (std::vector<std::string>{"task1", "event1", "task2", "event2", "task3", "event3"}));
}

}  // namespace
}  // namespace shell
