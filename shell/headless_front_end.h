// The front end used when there is no desktop: the process runs its main loop
// and treats SIGTERM and SIGINT as the exit command. Call InstallExitSignals
// on the main thread before any other thread starts, so that every thread
// inherits the blocked signals and only the watcher thread receives them.
#ifndef VELKARO_SHELL_HEADLESS_FRONT_END_H_
#define VELKARO_SHELL_HEADLESS_FRONT_END_H_

#include <functional>
#include <thread>

#include "shell/main_loop.h"

namespace shell {

class ExitSignalWatcher {
 public:
  // Blocks SIGTERM and SIGINT in the calling thread (and threads it starts).
  ExitSignalWatcher();
  ~ExitSignalWatcher();
  ExitSignalWatcher(const ExitSignalWatcher&) = delete;
  ExitSignalWatcher& operator=(const ExitSignalWatcher&) = delete;

  // Starts waiting; each signal posts on_exit_command to the loop.
  void Start(MainLoop& loop, std::function<void()> on_exit_command);

 private:
  int signal_fd_ = -1;
  int wake_fd_ = -1;
  std::thread thread_;
};

}  // namespace shell

#endif  // VELKARO_SHELL_HEADLESS_FRONT_END_H_
