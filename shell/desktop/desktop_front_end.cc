// Qt Widgets drawing of the main form and its notification-area icon.
#include "shell/desktop/desktop_front_end.h"

#include <xcb/xcb.h>

#include <QAbstractEventDispatcher>
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QFile>
#include <QFrame>
#include <QLibraryInfo>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QSplitter>
#include <QSystemTrayIcon>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdlib>
#include <exception>
#include <memory>

namespace shell::desktop {
namespace {

// True only when DISPLAY is non-empty and a real connection to it succeeds. xcb_connect with a
// null name reads DISPLAY itself, and it returns a connection object even when it fails. So the
// error is read from that object, and the connection is closed in both cases; only the outcome is
// kept.
bool XDisplayAccepts() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return false;
  int screen = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen);
  const bool ok = xcb_connection_has_error(c) == 0;
  xcb_disconnect(c);
  return ok;
}

// No connection is tried here: WAYLAND_DISPLAY must be non-empty, and one of the two Wayland
// platform plugin files must be in Qt's plugin directory.
bool WaylandUsable() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (!wayland || !*wayland) return false;
  // Without the platform plugin Qt would abort instead of failing.
  const QString plugins = QLibraryInfo::path(QLibraryInfo::PluginsPath) + "/platforms/";
  return QFile::exists(plugins + "libqwayland-generic.so") ||
         QFile::exists(plugins + "libqwayland-egl.so");
}

// kNormal, and any value outside the switch, maps to WindowNoState, which clears both managed bits
// in Sync.
Qt::WindowStates ToQt(WindowState state) {
  switch (state) {
    case WindowState::kMinimized:
      return Qt::WindowMinimized;
    case WindowState::kMaximized:
      return Qt::WindowMaximized;
    case WindowState::kNormal:
      break;
  }
  return Qt::WindowNoState;
}

// The only window-state bits Sync sets or clears; other bits of windowState() are carried over
// unchanged.
constexpr Qt::WindowStates kShownStates = Qt::WindowMinimized | Qt::WindowMaximized;

class MainWindow : public QWidget {
 public:
  // Lays out a vertical splitter with the list box above the panel, filling the window with no
  // margins. The memo is a hidden child outside the layout. With stretch factors 0 and 1, a resize
  // changes only the panel's height. Because the children cannot collapse, neither pane can be
  // dragged to zero.
  MainWindow(Application& application, const MainFormDesign& design)
      : application_(application), design_(design) {
    setObjectName(QString::fromStdString(design.name));
    QFont font(QString::fromStdString(design.font_family), design.font_points);
    font.setStyleHint(QFont::SansSerif);
    setFont(font);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* splitter = new QSplitter(Qt::Vertical, this);
    splitter->setObjectName(QString::fromStdString(design.splitter_name));
    splitter->setHandleWidth(design.splitter_size);
    splitter->setChildrenCollapsible(false);
    auto* list_box = new QListWidget(splitter);
    list_box->setObjectName(QString::fromStdString(design.list_box_name));
    auto* panel = new QFrame(splitter);
    panel->setObjectName(QString::fromStdString(design.panel_name));
    panel->setFrameShape(QFrame::NoFrame);
    splitter->addWidget(list_box);
    splitter->addWidget(panel);
    splitter->setStretchFactor(0, 0);
    splitter->setStretchFactor(1, 1);
    // The panel gets whatever is left below the list box and the handle. For example,
    // client_height 400, list_box_height 100 and splitter_size 5 give 295.
    const int panel_height = design.client_height - design.list_box_height - design.splitter_size;
    splitter->setSizes({design.list_box_height, panel_height});
    layout->addWidget(splitter);
    memo_ = new QPlainTextEdit(this);
    memo_->setObjectName(QString::fromStdString(design.memo_name));
    memo_->setReadOnly(true);
    memo_->hide();
    resize(design.client_width, design.client_height);
  }

  // Runs a handler of the model; what it throws goes to the error handler.
  void Call(const std::function<void()>& handler) {
    // An empty handler is skipped. Only std::exception goes to the error handler; anything else
    // propagates to the caller.
    if (!handler) return;
    try {
      handler();
    } catch (const std::exception& e) {
      application_.HandleException(e);
    }
  }

  // Makes the window look as the model says.
  void Sync() {
    // The model's state is read anew on every call. The title, the window state and the memo text
    // are each touched only when they differ from what is shown.
    const FormState s = design_.state();
    const QString caption = QString::fromStdString(s.caption);
    if (windowTitle() != caption) setWindowTitle(caption);
    // Set for the whole block so that the WindowStateChange events caused by hide, show and
    // setWindowState are not reported back to the model as user actions.
    applying_ = true;
    // A minimised form goes to the icon: it is never on the screen as such.
    if (!s.visible || s.state == WindowState::kMinimized) {
      if (isVisible()) hide();
    } else {
      const Qt::WindowStates want = ToQt(s.state);
      // For example, the model says kMaximized and the window is normal: the masked state is 0,
      // which is not WindowMaximized, so the maximized bit is set and the window shown.
      if (!isVisible() || (windowState() & kShownStates) != want) {
        setWindowState((windowState() & ~kShownStates) | want);
        show();
      }
    }
    applying_ = false;
    // memo_lines is optional. The cached copy keeps setPlainText from rerunning, and the text from
    // being reset, when nothing changed.
    if (design_.memo_lines) {
      std::vector<std::string> lines = design_.memo_lines();
      if (lines != memo_lines_) {
        memo_lines_ = std::move(lines);
        QStringList text;
        for (const auto& line : memo_lines_) text << QString::fromStdString(line);
        memo_->setPlainText(text.join('\n'));
      }
    }
  }

  // A window hidden because the model says it is invisible or minimised stays hidden; only a
  // visible one is raised and activated.
  void BringToFront() {
    if (!isVisible()) return;
    raise();
    activateWindow();
  }

 protected:
  // Ignoring the event keeps the window open. The model's handler runs, and Sync then applies
  // whatever the model now reports, for example visible false.
  void closeEvent(QCloseEvent* event) override {
    // Closing only ever hides: the model decides, the process goes on.
    event->ignore();
    Call(design_.on_close_request);
    Sync();
  }

  void changeEvent(QEvent* event) override {
    QWidget::changeEvent(event);
    // Only state changes that did not come from Sync count as the user's.
    if (event->type() != QEvent::WindowStateChange || applying_) return;
    const FormState s = design_.state();
    if (!s.visible || !isVisible()) return;
    // A user minimise is reported unless the model already says minimised. If the model then
    // reports kMinimized, the following Sync hides the window.
    if (windowState() & Qt::WindowMinimized) {
      if (s.state != WindowState::kMinimized) Call(design_.on_minimize);
    } else {
      // Otherwise the window is maximized or normal; the handler is called only when that differs
      // from the model's state.
      const WindowState now =
          (windowState() & Qt::WindowMaximized) ? WindowState::kMaximized : WindowState::kNormal;
      if (now != s.state && design_.on_state_change)
        Call([this, now] { design_.on_state_change(now); });
    }
    // Whatever the handlers did, Sync makes the window match the model again, so a change the
    // model did not take is undone.
    Sync();
  }

 private:
  Application& application_;
  // A reference: the design must outlive the window. DesktopFrontEnd passes the copy kept in Impl,
  // which does.
  const MainFormDesign& design_;
  QPlainTextEdit* memo_ = nullptr;
  std::vector<std::string> memo_lines_;
  bool applying_ = false;  // our own changes are not the user's
};

}  // namespace

// X is tried first; Wayland is checked only when no X display accepts a connection.
bool DesktopReachable() { return XDisplayAccepts() || WaylandUsable(); }

// argc and argv live here because QApplication keeps references to them for its whole life.
// window, menu and icon are released in DesktopFrontEnd's destructor before qt.
struct DesktopFrontEnd::Impl {
  Application& application;
  MainFormDesign design;
  int argc = 1;
  char program_name[8] = "brevant";
  char* argv[2] = {program_name, nullptr};
  std::unique_ptr<QApplication> qt;
  std::unique_ptr<MainWindow> window;
  std::unique_ptr<QMenu> menu;
  std::unique_ptr<QSystemTrayIcon> icon;

  Impl(Application& app, MainFormDesign d) : application(app), design(std::move(d)) {}
};

DesktopFrontEnd::DesktopFrontEnd(Application& application, MainFormDesign design)
    : impl_(std::make_unique<Impl>(application, std::move(design))) {
  Impl& d = *impl_;
  // Without an X display the Wayland plugin must be asked for by name.
  if (!XDisplayAccepts() && WaylandUsable()) ::setenv("QT_QPA_PLATFORM", "wayland", 0);
  d.qt = std::make_unique<QApplication>(d.argc, d.argv);
  QApplication::setApplicationName("Brevant");
  // Hiding the last window must not end anything: only the exit command does.
  QApplication::setQuitOnLastWindowClosed(false);

  // If the bytes are not a valid PNG, the pixmap stays null and the icon is empty; no error is
  // raised.
  QPixmap pixmap;
  pixmap.loadFromData(reinterpret_cast<const uchar*>(d.design.icon_png.data()),
                      static_cast<uint>(d.design.icon_png.size()), "PNG");
  const QIcon program_icon(pixmap);
  QApplication::setWindowIcon(program_icon);

  // Gets Impl's own copy of the design, because the constructor's argument was moved into Impl.
  d.window = std::make_unique<MainWindow>(application, d.design);
  d.window->setWindowIcon(program_icon);
  MainWindow* window = d.window.get();

  d.menu = std::make_unique<QMenu>();
  d.menu->setObjectName(QString::fromStdString(d.design.menu_name));
  // Actions are added in vector order. Each lambda holds a reference to its element of
  // d.design.menu, so that vector must not change while the menu exists. Sync runs before
  // BringToFront so that a window the handler made visible is shown before it is raised.
  for (const MenuItem& item : d.design.menu) {
    QAction* action = d.menu->addAction(QString::fromStdString(item.caption));
    action->setObjectName(QString::fromStdString(item.name));
    QObject::connect(action, &QAction::triggered, [window, &item] {
      window->Call(item.on_click);
      window->Sync();
      if (item.shows_window) window->BringToFront();
    });
  }

  d.icon = std::make_unique<QSystemTrayIcon>(program_icon);
  d.icon->setObjectName(QString::fromStdString(d.design.icon_name));
  d.icon->setContextMenu(d.menu.get());
  // Stays valid because the icon, and with it this connection, is destroyed before Impl.
  const MainFormDesign* design_ptr = &d.design;
  // Some notification areas grab the pointer on every press; Qt then reports
  // the second press of a double-click as another single click. Two clicks
  // within the double-click interval count as a double-click either way.
  auto last_click = std::make_shared<QElapsedTimer>();
  // For example, with a 400 ms interval, a Trigger at 0 ms starts the timer, and a Trigger at 300
  // ms counts as a double-click and invalidates the timer, so a third click starts afresh. A real
  // DoubleClick also invalidates the timer, so the next single click is not paired with it.
  QObject::connect(d.icon.get(), &QSystemTrayIcon::activated,
                   [window, design_ptr, last_click](QSystemTrayIcon::ActivationReason reason) {
                     bool double_click = reason == QSystemTrayIcon::DoubleClick;
                     if (reason == QSystemTrayIcon::Trigger) {
                       double_click = last_click->isValid() &&
                                      last_click->elapsed() <= QApplication::doubleClickInterval();
                       if (double_click) {
                         last_click->invalidate();
                       } else {
                         last_click->start();
                       }
                     } else if (double_click) {
                       last_click->invalidate();
                     }
                     if (!double_click) return;
                     window->Call(design_ptr->on_icon_double_click);
                     window->Sync();
                     if (design_ptr->double_click_shows_window) window->BringToFront();
                   });
  // The first Sync shows or hides the window as the model's initial state says.
  d.icon->show();
  window->Sync();

  // Taken here on the main thread. The wake function calls only wakeUp, which Qt permits from any
  // thread and which does not block.
  QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
  application.loop().SetEventSource(
      [window](bool block) {
        window->Sync();  // what the last task changed
        QCoreApplication::processEvents(block ? QEventLoop::WaitForMoreEvents
                                              : QEventLoop::AllEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      },
      [dispatcher] { dispatcher->wakeUp(); });
}

// The event source is detached first so the loop cannot call into a window being destroyed. The
// icon goes before the menu it uses, the widgets before QApplication.
DesktopFrontEnd::~DesktopFrontEnd() {
  impl_->application.loop().SetEventSource(nullptr, nullptr);
  impl_->icon->hide();
  impl_->icon.reset();
  impl_->menu.reset();
  impl_->window.reset();
  impl_->qt.reset();
}

// Each box is non-modal and shown without exec, so the call returns at once. Closing a box deletes
// it through WA_DeleteOnClose, and the event source's DeferredDelete pass carries that out.
void DesktopFrontEnd::ShowErrors(const std::vector<std::string>& errors) {
  for (const auto& error : errors) {
    auto* box = new QMessageBox(QMessageBox::Critical, QApplication::applicationName(),
                                QString::fromStdString(error), QMessageBox::Ok);
    box->setObjectName("ErrorBox");
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::NonModal);
    box->show();
  }
}

}  // namespace shell::desktop
