// The main window and the program entry.
//
// TFm0Main is the behaviour of the main window as a model, independent of
// how it is drawn: caption, visibility and window state, the remembered state,
// the hidden log, and the commands of the notification-area icon. A front end
// (headless, or the desktop window and icon) drives it. Everything here runs
// on the main thread, except Log, which may be called from any thread.
#ifndef VELKARO_SERVER_UT0MAIN_H_
#define VELKARO_SERVER_UT0MAIN_H_

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/application.h"
#include "shell/file_version.h"

enum class TWindowState { wsNormal, wsMinimized, wsMaximized };
enum class TCloseAction { caNone, caHide, caFree, caMinimize };

class TFm0Main {
 public:
  struct TMenuItem {
    std::string Name;
    std::string Caption;
    void (TFm0Main::*OnClick)();
    bool Default = false;
  };

  // Creates the window (minimised, as designed) and runs FormCreate.
  // file_version: the program file's version, nullopt when it carries none.
  TFm0Main(shell::Application& application, std::optional<shell::FileVersion> file_version);

  void FormCreate();
  void FormClose(TCloseAction& Action);
  void N1Click();  // "显示"
  void N2Click();  // "隐藏"
  void N3Click();  // "退出"
  void ti1DblClick();

  // What the window system does on user actions.
  void Close();     // any close request: title bar, Alt+F4, taskbar, the one posted at start
  void Minimize();  // minimise button: with AutoHide the window goes to the icon
  // The user maximised or restored the shown window; minimising is Minimize.
  void WindowStateChanged(TWindowState AState);

  // Empties the memo first when IsClear, then appends AStr as a line.
  void Log(const std::string& AStr, bool IsClear);
  std::vector<std::string> MemoLines() const;

  const std::string& Caption() const { return caption_; }
  bool Visible() const { return visible_; }
  TWindowState WindowState() const { return window_state_; }
  bool IconPresent() const { return icon_present_; }
  const std::vector<TMenuItem>& pm1() const { return pm1_; }

 private:
  shell::Application& application_;
  std::optional<shell::FileVersion> file_version_;
  std::string caption_ = "Velkaro_服务器";
  bool visible_ = true;
  TWindowState window_state_ = TWindowState::wsMinimized;
  std::optional<TWindowState> remembered_state_;  // kept by AutoHide and "隐藏"
  bool icon_present_ = true;
  std::vector<TMenuItem> pm1_;
  mutable std::mutex memo_mu_;
  std::vector<std::string> Memo1;  // GUARDED_BY(memo_mu_); never shown
};

extern TFm0Main* Fm0Main;

// The program entry: initialise, create the server container, create the main
// window, run the message loop until "退出": with the desktop front end where
// a desktop is reachable (unless --headless), else with the headless one.
// Returns the process exit code.
int RunBrevant(int argc, char** argv);

#endif  // VELKARO_SERVER_UT0MAIN_H_
