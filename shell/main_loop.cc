// Task queue of the main thread.
#include "shell/main_loop.h"

#include <future>

namespace shell {

void MainLoop::Post(Task task) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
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

bool MainLoop::running() const {
  std::lock_guard<std::mutex> lock(mu_);
  return loop_thread_ != std::thread::id() && !ended_;
}

int MainLoop::Run(const std::function<void(const std::exception&)>& on_exception) {
  std::unique_lock<std::mutex> lock(mu_);
  loop_thread_ = std::this_thread::get_id();
  while (!quit_) {
    cv_.wait(lock, [this] { return !tasks_.empty(); });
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
