// Application object: main loop and the standard error handler.
#include "shell/application.h"

#include <cstdio>

namespace shell {

int Application::Run() {
  // Each exception that the loop passes to this callback is reported through HandleException.
  return loop_.Run([this](const std::exception& e) { HandleException(e); });
}

void Application::HandleException(const std::exception& e) { ShowError(e.what()); }

void Application::ShowError(const std::string& message) {
  // The observer is copied under the lock and called after the lock is released. That lets an
  // observer call ShownErrors or OnError without deadlocking on mu_.
  std::function<void(const std::string&)> observer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    shown_errors_.push_back(message);
    observer = error_observer_;
  }
  std::fprintf(stderr, "brevant: error: %s\n", message.c_str());
  if (observer) observer(message);
}

void Application::OnError(std::function<void(const std::string&)> observer) {
  std::lock_guard<std::mutex> lock(mu_);
  error_observer_ = std::move(observer);
}

std::vector<std::string> Application::ShownErrors() const {
  std::lock_guard<std::mutex> lock(mu_);
  return shown_errors_;
}

}  // namespace shell
