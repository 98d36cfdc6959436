// The server container: the one process-wide module of the remote service.
// Created first at start-up on the main thread; its creation handler reads
// the port from the configuration file and starts the server. Other units
// reach it through ServerContainer1 (exit stops DSServer1; the event
// broadcast hands its notifications to the main thread through Synchronize
// and sends through DSServer1, which may be called from any thread).
// ServerContainer1 is set before the server starts and cleared after it has
// stopped, so session threads always see it set.
#ifndef VELKARO_SERVER_UT0SVRCTN_H_
#define VELKARO_SERVER_UT0SVRCTN_H_

#include <functional>
#include <memory>
#include <string>

#include "remote/admin/admin_socket.h"
#include "remote/admin/metrics_endpoint.h"
#include "remote/server.h"
#include "shell/application.h"

// The largest frame and message a client may send when the configuration
// file does not say (64 MiB).
inline constexpr std::size_t kDefaultMaxMessageBytes = 64u << 20;

// Where the configuration file is: the program's path with ".ini" as extension.
std::string ConfigFilePath(const std::string& program_path);

class TServerContainer1 {
 public:
  // Builds the components as designed, then runs DataModuleCreate. A failure
  // there goes to the application's error handler; the container still
  // exists, not listening.
  TServerContainer1(shell::Application& application, std::string program_path);
  ~TServerContainer1();  // runs DataModuleDestroy; a running server is stopped
  TServerContainer1(const TServerContainer1&) = delete;
  TServerContainer1& operator=(const TServerContainer1&) = delete;

  void DataModuleCreate();
  void DataModuleDestroy();
  void DSServerClass1GetClass(remote::ServerClass& DSServerClass,
                              const remote::ServerClassInfo*& PersistentClass);

  // Queues task for the main thread's message loop; false (the task is
  // destroyed unrun) once the loop has ended. Thread-safe.
  bool Synchronize(std::function<void()> task);

  remote::Server DSServer1;
  remote::TcpServerTransport DSTCPServerTransport1;
  remote::ServerClass DSServerClass1;

 private:
  shell::Application& application_;
  std::string program_path_;
  // Optional: "[Metrics] ListenAddress" and "[Admin] Socket".
  std::unique_ptr<remote::MetricsEndpoint> metrics_;
  std::unique_ptr<remote::AdminSocket> admin_;
};

extern TServerContainer1* ServerContainer1;

#endif  // VELKARO_SERVER_UT0SVRCTN_H_
