// The main thread's message loop: tasks posted from any thread run one at a
// time on the thread that called Run(), in the order posted. Send() posts and
// waits until the task has run (how a listener thread hands work to the main
// thread). Quit() ends Run() with an exit code once earlier tasks have run.
// A task that never runs (posted after the end, or still queued when the loop
// ended) is destroyed, so that whatever it holds is released.
#ifndef VELKARO_SHELL_MAIN_LOOP_H_
#define VELKARO_SHELL_MAIN_LOOP_H_

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace shell {

class MainLoop {
 public:
  using Task = std::function<void()>;

  // Queues a task; it runs after the tasks queued before it. Thread-safe.
  // Returns false, and destroys the task unrun, once the loop has ended.
  bool Post(Task task);
  // Runs task on the loop thread and waits for it. From the loop thread itself
  // it runs at once. Returns false (task not run) once the loop has ended.
  bool Send(Task task);
  // Queues the end of the loop with this exit code. Thread-safe.
  void PostQuit(int exit_code);
  // Runs tasks until a quit arrives; returns its exit code. An exception
  // escaping a task is handed to on_exception and the loop goes on.
  int Run(const std::function<void(const std::exception&)>& on_exception);
  bool running() const;

  // For a front end whose own event loop must keep running on the loop thread
  // (a GUI toolkit's): Run calls handle(block) before each task and whenever
  // the queue is empty, with block true only then; handle processes the front
  // end's events, waiting for one when blocking until wake() is called. wake
  // is called under the loop's lock after each task is queued, from any
  // thread, so it must neither block nor call back into the loop. Set before
  // Run.
  void SetEventSource(std::function<void(bool block)> handle, std::function<void()> wake);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> tasks_;          // GUARDED_BY(mu_)
  bool quit_ = false;               // GUARDED_BY(mu_)
  bool ended_ = false;              // GUARDED_BY(mu_)
  int exit_code_ = 0;               // GUARDED_BY(mu_)
  std::thread::id loop_thread_;     // GUARDED_BY(mu_)
  std::function<void(bool)> handle_events_;  // loop thread only
  std::function<void()> wake_;               // GUARDED_BY(mu_)
};

}  // namespace shell

#endif  // VELKARO_SHELL_MAIN_LOOP_H_
