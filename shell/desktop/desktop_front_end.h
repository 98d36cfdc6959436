// The front end used on a desktop: the main form drawn as a Qt Widgets window
// with a notification-area icon and its menu. The GUI's events are handled by
// the application's own main loop (MainLoop::SetEventSource), so tasks that
// other threads hand to the main thread run exactly as in the headless front
// end, between GUI events. The form's behaviour stays in its model: the view
// calls the model's handlers and, after every task and every GUI event,
// shows what the model's state says. This header needs no Qt.
// Everything here is main-thread only, except DesktopReachable.
#ifndef VELKARO_SHELL_DESKTOP_DESKTOP_FRONT_END_H_
#define VELKARO_SHELL_DESKTOP_DESKTOP_FRONT_END_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/application.h"

namespace shell::desktop {

enum class WindowState { kNormal, kMinimized, kMaximized };

// What the model says the window should look like now.
struct FormState {
  std::string caption;
  bool visible = false;
  WindowState state = WindowState::kNormal;
};

struct MenuItem {
  std::string name;
  std::string caption;
  std::function<void()> on_click;
  bool shows_window = false;  // afterwards the window comes to the front, active
};

// The main form: a list box at the top, a splitter below it, a panel filling
// the rest, a memo that is never shown, and the icon with its popup menu.
struct MainFormDesign {
  std::string name;
  int client_width = 0;
  int client_height = 0;
  std::string list_box_name;
  int list_box_height = 0;
  std::string splitter_name;
  int splitter_size = 0;
  std::string panel_name;
  std::string memo_name;
  std::string font_family;  // the nearest sans font when not installed
  int font_points = 0;
  std::string icon_name;
  std::string icon_png;  // the program's icon, also the window's
  std::string menu_name;
  std::vector<MenuItem> menu;  // in this order; none is the default item
  std::function<void()> on_icon_double_click;
  bool double_click_shows_window = false;
  std::function<void()> on_close_request;            // title bar, Alt+F4, the window manager
  std::function<void()> on_minimize;                 // the user minimised the window
  std::function<void(WindowState)> on_state_change;  // the user maximised or restored it
  std::function<FormState()> state;
  std::function<std::vector<std::string>()> memo_lines;
};

// Whether a desktop session is there to show the form on: DISPLAY names an X
// display that accepts a connection, or WAYLAND_DISPLAY is set.
bool DesktopReachable();

class DesktopFrontEnd {
 public:
  // Connects to the display, builds the window (shown as the model says) and
  // the icon, and makes application's main loop handle the GUI's events.
  // A handler that throws goes to the application's error handler.
  DesktopFrontEnd(Application& application, MainFormDesign design);
  ~DesktopFrontEnd();  // the icon leaves the notification area
  DesktopFrontEnd(const DesktopFrontEnd&) = delete;
  DesktopFrontEnd& operator=(const DesktopFrontEnd&) = delete;

  // Shows each error in a message box of its own; the loop keeps running
  // while they are open.
  void ShowErrors(const std::vector<std::string>& errors);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace shell::desktop

#endif  // VELKARO_SHELL_DESKTOP_DESKTOP_FRONT_END_H_
