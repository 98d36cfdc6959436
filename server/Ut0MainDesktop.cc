// TFm0Main's design for the desktop front end.
#include "server/Ut0MainDesktop.h"

#include <cstdlib>

#include "remote/log.h"
#include "server/brevant_icon.h"

namespace {

using shell::desktop::WindowState;

// Maps the model's state to the desktop's. wsNormal, and any value outside the three enumerators,
// becomes kNormal.
WindowState ToDesktop(TWindowState state) {
  switch (state) {
    case TWindowState::wsMinimized:
      return WindowState::kMinimized;
    case TWindowState::wsMaximized:
      return WindowState::kMaximized;
    case TWindowState::wsNormal:
      break;
  }
  return WindowState::kNormal;
}

// The inverse of ToDesktop, with the same fallback to normal.
TWindowState FromDesktop(WindowState state) {
  switch (state) {
    case WindowState::kMinimized:
      return TWindowState::wsMinimized;
    case WindowState::kMaximized:
      return TWindowState::wsMaximized;
    case WindowState::kNormal:
      break;
  }
  return TWindowState::wsNormal;
}

// Every callback captures form by reference, so the design, and the front end built from it, must
// not outlive form.
shell::desktop::MainFormDesign Fm0MainDesign(TFm0Main& form) {
  shell::desktop::MainFormDesign d;
  d.name = "Fm0Main";
  d.client_width = 417;
  d.client_height = 443;
  d.list_box_name = "lbTCPMonitorInfo";
  d.list_box_height = 281;
  d.splitter_name = "Splitter1";
  d.splitter_size = 3;
  d.panel_name = "Panel1";
  d.memo_name = "Memo1";
  d.font_family = "Tahoma";
  d.font_points = 8;
  d.icon_name = "ti1";
  d.icon_png.assign(reinterpret_cast<const char*>(kBrevantIconPng), kBrevantIconPngSize);
  d.menu_name = "pm1";
  for (const auto& item : form.pm1()) {
    auto on_click = item.OnClick;
    // The default item is the one whose handler is N1Click ("显示"), found by comparing member
    // pointers. The model's own Default flags are not read here.
    d.menu.push_back({item.Name, item.Caption, [&form, on_click] { (form.*on_click)(); },
                      on_click == &TFm0Main::N1Click});
  }
  d.on_icon_double_click = [&form] { form.ti1DblClick(); };
  d.double_click_shows_window = true;
  d.on_close_request = [&form] { form.Close(); };
  d.on_minimize = [&form] { form.Minimize(); };
  d.on_state_change = [&form](WindowState s) { form.WindowStateChanged(FromDesktop(s)); };
  // Called by the front end, this reads caption, visibility and state from the model at that
  // moment rather than from copies.
  d.state = [&form] {
    return shell::desktop::FormState{form.Caption(), form.Visible(), ToDesktop(form.WindowState())};
  };
  d.memo_lines = [&form] { return form.MemoLines(); };
  return d;
}

}  // namespace

std::unique_ptr<shell::desktop::DesktopFrontEnd> ShowFm0MainOnDesktop(
    shell::Application& application, TFm0Main& form) {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // Unset and empty variables both count as absent. With neither set, the desktop is not probed
  // and nothing is logged.
  const bool asked = (display && *display) || (wayland && *wayland);
  if (!asked) return nullptr;
  if (!shell::desktop::DesktopReachable()) {
    remote::LogLine("no desktop reachable: running without a window");
    return nullptr;
  }
  auto front_end =
      std::make_unique<shell::desktop::DesktopFrontEnd>(application, Fm0MainDesign(form));
  // DISPLAY is named when both are set, so ":0" is logged over "wayland-0".
  remote::LogLine(std::string("desktop front end: icon in the notification area of ") +
                  (display && *display ? display : wayland));
  front_end->ShowErrors(application.ShownErrors());
  return front_end;
}
