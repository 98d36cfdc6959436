// The main window TFm0Main drawn on a desktop: its design (sizes, names,
// font, icon and menu) handed to the desktop front end, whose window and
// notification-area icon call the form's handlers. Main-thread only.
#ifndef VELKARO_SERVER_UT0MAINDESKTOP_H_
#define VELKARO_SERVER_UT0MAINDESKTOP_H_

#include <memory>

#include "server/Ut0Main.h"
#include "shell/desktop/desktop_front_end.h"

// Shows form on the desktop when one is reachable, with the errors shown so
// far (start-up errors) in message boxes; nullptr, and nothing shown, when
// there is none. The front end must be destroyed before form.
std::unique_ptr<shell::desktop::DesktopFrontEnd> ShowFm0MainOnDesktop(
    shell::Application& application, TFm0Main& form);

#endif  // VELKARO_SERVER_UT0MAINDESKTOP_H_
