// Task queue of the main thread.
#include "shell/main_loop.h"

#include <future>

namespace shell {

bool MainLoop::Post(Task task) {
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (ended_) {
      lock.unlock();
      task = nullptr;  // its destructor may take locks of its own
      return false;
    }
    tasks_.push_back(std::move(task));
    if (wake_) wake_();
  }
  cv_.notify_one();
  return true;
}

bool MainLoop::Send(Task task) {
  std::unique_lock<std::mutex> lock(mu_);
  if (ended_) return false;
  if (loop_thread_ == std::this_thread::get_id()) {
    lock.unlock();  // waiting for ourselves would never end
    task();
    return true;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  tasks_.push_back([task = std::move(task), done] {
    try {
      task();
    } catch (...) {
      done->set_value();
      throw;
    }
    done->set_value();
  });
  if (wake_) wake_();
  lock.unlock();
  cv_.notify_one();
  try {
    finished.get();
    return true;
  } catch (const std::future_error&) {
    return false;  // the loop ended before running it
  }
}

void MainLoop::PostQuit(int exit_code) {
  Post([this, exit_code] {
    std::lock_guard<std::mutex> lock(mu_);
    quit_ = true;
    exit_code_ = exit_code;
  });
}

void MainLoop::SetEventSource(std::function<void(bool)> handle, std::function<void()> wake) {
  std::lock_guard<std::mutex> lock(mu_);
  handle_events_ = std::move(handle);
  wake_ = std::move(wake);
}

bool MainLoop::running() const {
  std::lock_guard<std::mutex> lock(mu_);
  return loop_thread_ != std::thread::id() && !ended_;
}

int MainLoop::Run(const std::function<void(const std::exception&)>& on_exception) {
  std::unique_lock<std::mutex> lock(mu_);
  loop_thread_ = std::this_thread::get_id();
  while (!quit_) {
    if (handle_events_) {
      // The front end's events get their turn between any two tasks.
      const bool idle = tasks_.empty();
      lock.unlock();
      handle_events_(idle);
      lock.lock();
      if (tasks_.empty()) continue;
    } else {
      cv_.wait(lock, [this] { return !tasks_.empty(); });
    }
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      if (on_exception) on_exception(e);
    }
    lock.lock();
  }
  ended_ = true;
  // Tasks that were waiting for the loop learn it has ended (their Send returns).
  std::deque<Task> left;
  left.swap(tasks_);
  lock.unlock();
  left.clear();
  return exit_code_;
}

}  // namespace shell
