// Main window model, program entry and the headless front end's wiring.
#include "server/Ut0Main.h"

#include <sys/resource.h>

#include <cstdio>
#include <cstring>

#include "db/engine.h"
#include "remote/log.h"
#include "server/Ut0SvrCtn.h"
#include "server/brevant_version.h"
#include "shell/headless_front_end.h"
#ifdef BREVANT_DESKTOP
#include "server/Ut0MainDesktop.h"
#endif

TFm0Main* Fm0Main = nullptr;

TFm0Main::TFm0Main(shell::Application& application,
                   std::optional<shell::FileVersion> file_version)
    : application_(application), file_version_(file_version) {
  pm1_ = {{"N1", "显示", &TFm0Main::N1Click},
          {"N2", "隐藏", &TFm0Main::N2Click},
          {"N3", "退出", &TFm0Main::N3Click}};
  FormCreate();
}

void TFm0Main::FormCreate() {
  unsigned major = 65535, minor = 65535;
  if (file_version_) {
    major = file_version_->major;
    minor = file_version_->minor;
  }
  caption_ = "Ostrelle Velkaro_服务器 Ver " + std::to_string(major) + "." + std::to_string(minor);
  // Handled once the loop runs, so the window, first shown minimised, ends hidden.
  application_.loop().Post([this] { Close(); });
}

void TFm0Main::FormClose(TCloseAction& Action) {
  visible_ = false;
  Action = TCloseAction::caNone;
}

void TFm0Main::Close() {
  TCloseAction action = TCloseAction::caHide;
  FormClose(action);
}

void TFm0Main::Minimize() {
  if (!visible_) return;
  remembered_state_ = window_state_;
  window_state_ = TWindowState::wsMinimized;
  visible_ = false;
  application_.ShowingOnTaskBar = false;
}

void TFm0Main::WindowStateChanged(TWindowState AState) {
  if (AState == TWindowState::wsMinimized) return Minimize();
  if (visible_) window_state_ = AState;
}

void TFm0Main::N1Click() {
  application_.ShowingOnTaskBar = true;
  TWindowState state = remembered_state_.value_or(TWindowState::wsNormal);
  window_state_ = state == TWindowState::wsMinimized ? TWindowState::wsNormal : state;
  visible_ = true;
}

void TFm0Main::ti1DblClick() { N1Click(); }

void TFm0Main::N2Click() {
  if (window_state_ != TWindowState::wsMinimized) {
    remembered_state_ = window_state_;
    window_state_ = TWindowState::wsMinimized;
    visible_ = false;
  }
  application_.ShowingOnTaskBar = false;
}

void TFm0Main::N3Click() {
  remote::LogLine("exit requested: stopping the server");
  if (ServerContainer1) ServerContainer1->DSServer1.Stop();
  application_.Terminate(0);
}

void TFm0Main::Log(const std::string& AStr, bool IsClear) {
  std::lock_guard<std::mutex> lock(memo_mu_);
  if (IsClear) Memo1.clear();
  Memo1.push_back(AStr);
}

std::vector<std::string> TFm0Main::MemoLines() const {
  std::lock_guard<std::mutex> lock(memo_mu_);
  return Memo1;
}

namespace {

void PrintUsage() {
  std::puts(
      "Usage: brevant [--headless] [--version] [--help]\n"
      "Serves Velkaro clients over TCP. Settings come from the file beside the\n"
      "program named like it with the extension .ini (section [客户端], key Port).\n"
      "On a desktop (DISPLAY or WAYLAND_DISPLAY) it sits in the notification area\n"
      "and its menu item 退出 ends it; --headless runs it without any window.\n"
      "SIGTERM or SIGINT stops the server and exits with code 0.");
}

}  // namespace

int RunBrevant(int argc, char** argv) {
  const std::string program = shell::RunningProgramPath();
  bool headless = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--headless")) {
      headless = true;
      continue;
    }
    if (!std::strcmp(argv[i], "--version")) {
      auto v = shell::ReadFileVersion(program);
      std::printf("Brevant %s\n", v ? v->ToString().c_str() : "65535.65535 (no version record)");
      return 0;
    }
    if (!std::strcmp(argv[i], "--help")) {
      PrintUsage();
      return 0;
    }
    std::fprintf(stderr, "brevant: unknown argument %s (try --help)\n", argv[i]);
    return 2;
  }
  // One descriptor per client connection and no limit on connections: use
  // all the descriptors the administrator allows.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  // The embedded engine reads its configuration from the environment, which
  // must be set before any database call and before threads start. Without
  // it the engine runs on the system's configuration: still usable, but one
  // process at a time per database file.
  std::string engine_error;
  try {
    db::PrepareEmbeddedEngine();
  } catch (const std::exception& e) {
    engine_error = std::string("embedded database engine not prepared: ") + e.what();
  }
  // Before any thread starts, so that only the watcher receives exit signals.
  shell::ExitSignalWatcher exit_signals;

  shell::Application application;
  application.Initialize();
  application.MainFormOnTaskBar = true;
  remote::LogLine(std::string("Brevant ") + kBrevantVersionText + " starting");

  if (!engine_error.empty()) application.ShowError(engine_error);
  // The container publishes itself as ServerContainer1 before it starts listening.
  auto container = std::make_unique<TServerContainer1>(application, program);
  auto main_form = std::make_unique<TFm0Main>(application, shell::ReadFileVersion(program));
  Fm0Main = main_form.get();
  for (const auto& error : application.ShownErrors()) Fm0Main->Log(error, false);
  application.OnError([](const std::string& error) {
    if (Fm0Main) Fm0Main->Log(error, false);
  });

#ifdef BREVANT_DESKTOP
  // Start-up errors so far (the container's) also appear in message boxes.
  auto desktop = headless ? nullptr : ShowFm0MainOnDesktop(application, *Fm0Main);
#else
  (void)headless;  // without the desktop front end every run is headless
#endif

  exit_signals.Start(application.loop(), [] {
    if (Fm0Main) Fm0Main->N3Click();
  });
  int code = application.Run();
#ifdef BREVANT_DESKTOP
  desktop.reset();  // the icon leaves before the form it draws
#endif

  application.OnError(nullptr);
  Fm0Main = nullptr;
  main_form.reset();
  container.reset();  // stops what still runs, then clears ServerContainer1
  remote::LogLine("exited with code " + std::to_string(code));
  return code;
}
