// SIGTERM/SIGINT as the exit command, read through a signalfd on a watcher thread.
#include "shell/headless_front_end.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdint>
#include <system_error>

namespace shell {

// Blocked signals stay pending for the signalfd instead of taking their default action. Threads
// started afterwards inherit the mask.
ExitSignalWatcher::ExitSignalWatcher() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0)
    throw std::system_error(errno, std::generic_category(), "block exit signals");
  signal_fd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
  // Used only by the destructor to end the watcher thread's wait.
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (signal_fd_ < 0 || wake_fd_ < 0)
    throw std::system_error(errno, std::generic_category(), "signalfd");
}

// The write makes poll return so the thread can exit, and the join happens before either
// descriptor is closed, because the thread still uses both.
ExitSignalWatcher::~ExitSignalWatcher() {
  if (thread_.joinable()) {
    std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    thread_.join();
  }
  if (signal_fd_ >= 0) ::close(signal_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

// Call at most once: assigning to a joinable thread_ ends the program through std::terminate. loop
// must stay alive until the destructor has joined the thread.
void ExitSignalWatcher::Start(MainLoop& loop, std::function<void()> on_exit_command) {
  thread_ = std::thread([this, &loop, on_exit_command = std::move(on_exit_command)] {
    pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    for (;;) {
      // A failed poll, for example one interrupted by a signal, is simply retried.
      if (::poll(fds, 2, -1) < 0) continue;
      // The wake descriptor is checked before reading, so shutdown wins even when a signal is also
      // pending.
      if (fds[1].revents) return;
      signalfd_siginfo info{};
      if (::read(signal_fd_, &info, sizeof info) == sizeof info) loop.Post(on_exit_command);
    }
  });
}

}  // namespace shell
