// The application object: owns the main loop and the application-wide error
// handler. An error handed to HandleException is shown to whoever watches the
// process (a line on standard error) and kept for the main window's log.
// HandleException and ShownErrors are thread-safe; the rest is main-thread only.
#ifndef VELKARO_SHELL_APPLICATION_H_
#define VELKARO_SHELL_APPLICATION_H_

#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "shell/main_loop.h"

namespace shell {

class Application {
 public:
  void Initialize() { initialized_ = true; }
  bool initialized() const { return initialized_; }

  bool MainFormOnTaskBar = false;
  // Whether the application shows on the taskbar (a desktop front end mirrors it).
  bool ShowingOnTaskBar = true;

  MainLoop& loop() { return loop_; }
  // Runs the message loop until a quit message; returns the exit code.
  int Run();
  void Terminate(int exit_code = 0) { loop_.PostQuit(exit_code); }

  // The standard error handler: reports the message and goes on.
  void HandleException(const std::exception& e);
  void ShowError(const std::string& message);
  // Called with every error shown from now on (e.g. to copy it to a log).
  void OnError(std::function<void(const std::string&)> observer);
  std::vector<std::string> ShownErrors() const;

 private:
  bool initialized_ = false;
  MainLoop loop_;
  mutable std::mutex mu_;
  std::vector<std::string> shown_errors_;                  // GUARDED_BY(mu_)
  std::function<void(const std::string&)> error_observer_;  // GUARDED_BY(mu_)
};

}  // namespace shell

#endif  // VELKARO_SHELL_APPLICATION_H_
