// The brevant program on a real X desktop: a private Xvfb display with a
// window manager (openbox) and a notification area (trayer), driven through
// the real pointer with xdotool and read back with xwininfo and xprop.
// Screenshots of the shown window and of the open menu are left in
// DESKTOP_SHOTS_DIR. Skipped where these programs are not installed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/brevant_client.h"
#include "tests/server_process.h"

namespace {

using testing_support::FreePort;
using testing_support::ServerProcess;
using namespace std::chrono_literals;

bool Installed(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Output of a shell command run against the test display; never hangs.
std::string Sh(const std::string& command) {
  std::string text;
  FILE* pipe = ::popen(("timeout 10 sh -c '" + command + "' 2>/dev/null").c_str(), "r");
  if (!pipe) return text;
  std::array<char, 4096> buffer;
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe))
    text.append(buffer.data(), n);
  ::pclose(pipe);
  return text;
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  do {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < end);
  return condition();
}

// A child process that is killed when the object goes.
class Child {
 public:
  // Standard output and error go to log_path.
  explicit Child(std::vector<std::string> argv, const std::string& log_path = "/dev/null") {
    pid_ = ::fork();
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_RDWR);
      int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(null, 0);
      ::dup2(log, 1);
      ::dup2(log, 2);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Child() { Stop(); }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(20ms);
    if (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool viewable = false;
};

std::optional<Geometry> WindowGeometry(const std::string& id) {
  std::string info = Sh("xwininfo -id " + id);
  std::smatch m;
  Geometry g;
  auto number = [&](const char* label, int& out) {
    std::regex re(std::string(label) + ":\\s+(-?[0-9]+)");
    if (!std::regex_search(info, m, re)) return false;
    out = std::stoi(m[1]);
    return true;
  };
  if (!number("Absolute upper-left X", g.x) || !number("Absolute upper-left Y", g.y) ||
      !number("Width", g.width) || !number("Height", g.height))
    return std::nullopt;
  g.viewable = info.find("IsViewable") != std::string::npos;
  return g;
}

// The X desktop of one test: display, window manager, notification area.
class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p :
         {"Xvfb", "openbox", "trayer", "xdotool", "xwininfo", "xprop", "wmctrl", "import"}) {
      if (!Installed(p)) GTEST_SKIP() << p << " is not installed";
    }
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Xvfb picks a free display number and writes it to the pipe.
    xvfb_ = std::make_unique<Child>(std::vector<std::string>{"Xvfb", "-displayfd",
                                                             std::to_string(fds[1]), "-screen", "0",
                                                             "1024x768x24", "-nolisten", "tcp"});
    ::close(fds[1]);
    pollfd p{fds[0], POLLIN, 0};
    char number[16] = {};
    ASSERT_GT(::poll(&p, 1, 10000), 0) << "Xvfb did not start";
    ASSERT_GT(::read(fds[0], number, sizeof number - 1), 0);
    ::close(fds[0]);
    display_ = std::string(":") + std::to_string(std::atoi(number));
    ::setenv("DISPLAY", display_.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    runtime_dir_ = "/tmp/brevant-desktop-xdg-" + std::to_string(::getpid());
    ::mkdir(runtime_dir_.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", runtime_dir_.c_str(), 1);
    window_manager_ = std::make_unique<Child>(std::vector<std::string>{"openbox"});
    // trayer now and then fails to open a display that has just come up:
    // give it a second and third chance.
    bool tray_up = false;
    for (int attempt = 0; attempt < 3 && !tray_up; ++attempt) {
      StartTray();
      tray_up = WaitUntil([&] { return !PanelId().empty(); });
      if (!tray_up) tray_.reset();
    }
    ASSERT_TRUE(tray_up) << "trayer did not come up: "
                         << Sh("cat " + runtime_dir_ + "/trayer.log") << Sh("xwininfo -root -tree");
  }

  void TearDown() override {
    server_.reset();
    tray_.reset();
    window_manager_.reset();
    xvfb_.reset();
    std::error_code ec;
    if (!runtime_dir_.empty()) std::filesystem::remove_all(runtime_dir_, ec);
  }

  void StartTray() {
    tray_ = std::make_unique<Child>(
        std::vector<std::string>{"trayer", "--edge", "top", "--align", "right", "--widthtype",
                                 "request", "--height", "32"},
        runtime_dir_ + "/trayer.log");
  }

  // Starts brevant on this desktop and waits for its icon.
  void StartBrevant(const std::string& ini) {
    server_ = std::make_unique<ServerProcess>(ini);
    ASSERT_TRUE(server_->WaitForLog("desktop front end")) << server_->Log();
    ASSERT_TRUE(WaitUntil([&] { return IconDocked(); })) << Sh("xwininfo -root -tree");
    ASSERT_TRUE(IconSettled());
  }
  // The notification area lays its icons out after docking them: wait until
  // the icon is shown and stays where it is, so that clicks land on it.
  bool IconSettled() {
    std::optional<Geometry> last;
    int same = 0;
    return WaitUntil([&] {
      auto now = Icon();
      bool stable = now && now->viewable && last && now->x == last->x && now->y == last->y &&
                    now->width == last->width;
      same = stable ? same + 1 : 0;
      last = now;
      return same >= 4;
    });
  }
  void StartBrevantOnFreePort() {
    port_ = FreePort();
    StartBrevant("[客户端]\nPort=" + std::to_string(port_) + "\n");
    ASSERT_TRUE(server_->WaitForLog("listening on")) << server_->Log();
  }

  std::string PanelId() {
    std::smatch m;
    std::string tree = Sh("xwininfo -root -tree");
    static const std::regex kPanel("(0x[0-9a-f]+) \"panel\": \\(\"panel\" \"trayer\"\\)");
    return std::regex_search(tree, m, kPanel) ? m[1].str() : "";
  }
  // The icon's window is a child of the notification area's panel.
  bool IconDocked() {
    std::string panel = PanelId();
    return !panel.empty() &&
           Sh("xwininfo -tree -id " + panel).find("(\"brevant\" \"Brevant\")") != std::string::npos;
  }
  std::optional<Geometry> Icon() {
    std::smatch m;
    std::string tree = Sh("xwininfo -tree -id " + PanelId());
    static const std::regex kIcon("(0x[0-9a-f]+) \"[^\"]*\": \\(\"brevant\" \"Brevant\"\\)");
    if (!std::regex_search(tree, m, kIcon)) return std::nullopt;
    return WindowGeometry(m[1]);
  }
  std::string MainWindowId() {
    return Sh("xdotool search --name Velkaro | head -n1 | tr -d \"\\n\"");
  }
  std::optional<Geometry> MainWindow() { return WindowGeometry(MainWindowId()); }
  bool MainWindowViewable() {
    auto g = MainWindow();
    return g && g->viewable;
  }
  // Mapped top-level windows of brevant other than the main window (menus, boxes).
  std::vector<std::pair<std::string, Geometry>> OtherShownWindows() {
    std::vector<std::pair<std::string, Geometry>> found;
    const std::string main = MainWindowId();
    std::string ids = Sh("xdotool search --onlyvisible --classname brevant");
    std::istringstream in(ids);
    for (std::string decimal; in >> decimal;) {
      char hex[32];
      std::snprintf(hex, sizeof hex, "0x%lx", std::stoul(decimal));
      if (decimal == main) continue;
      auto g = WindowGeometry(hex);
      if (g && g->viewable && g->width > 40) found.push_back({hex, *g});
    }
    return found;
  }

  void ClickIcon(int button, int clicks = 1) {
    auto icon = Icon();
    ASSERT_TRUE(icon.has_value());
    Sh("xdotool mousemove " + std::to_string(icon->x + icon->width / 2) + " " +
       std::to_string(icon->y + icon->height / 2) + " sleep 0.2 click --repeat " +
       std::to_string(clicks) + " --delay 80 " + std::to_string(button));
  }
  // Opens the icon's menu and returns its geometry.
  std::optional<Geometry> OpenMenu() {
    ClickIcon(3);
    std::optional<Geometry> menu;
    WaitUntil([&] {
      auto shown = OtherShownWindows();
      if (shown.size() == 1) menu = shown[0].second;
      return menu.has_value();
    });
    return menu;
  }
  // Chooses item 0 "显示", 1 "隐藏" or 2 "退出" from the icon's menu.
  void Choose(int item) {
    auto menu = OpenMenu();
    ASSERT_TRUE(menu.has_value()) << "the menu did not open";
    Sh("xdotool mousemove " + std::to_string(menu->x + menu->width / 2) + " " +
       std::to_string(menu->y + menu->height * (2 * item + 1) / 6) + " sleep 0.2 click 1");
    WaitUntil([&] { return OtherShownWindows().empty(); });
  }
  void Shot(const std::string& name) {
    std::filesystem::create_directories(DESKTOP_SHOTS_DIR);
    Sh(std::string("import -window root ") + DESKTOP_SHOTS_DIR + "/" + name);
  }
  std::unique_ptr<brevant::Client> Connect() {
    brevant::ClientOptions o;
    o.port = static_cast<std::uint16_t>(port_);
    return std::make_unique<brevant::Client>(o);
  }

  std::string display_;
  std::string runtime_dir_;
  int port_ = 0;
  std::unique_ptr<Child> xvfb_, window_manager_, tray_;
  std::unique_ptr<ServerProcess> server_;
};

std::string ExpectedCaption() {
  // The program's file version is the project version; the caption shows major.minor.
  std::smatch m;
  std::string version = BREVANT_VERSION;
  std::regex_search(version, m, std::regex("^([0-9]+)\\.([0-9]+)"));
  return "Ostrelle Velkaro_服务器 Ver " + m[1].str() + "." + m[2].str();
}

TEST_F(DesktopTest, StartsAsAnIconAndShowsHidesAndMinimisesOnRequest) {
  StartBrevantOnFreePort();
  // Only the icon after start-up: the window was created and hid itself.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(MainWindowViewable());
  EXPECT_TRUE(OtherShownWindows().empty());

  // The menu: three items, shown at the pointer.
  auto menu = OpenMenu();
  ASSERT_TRUE(menu.has_value());
  Shot("menu.png");
  Sh("xdotool mousemove 20 700 sleep 0.2 click 1");  // a click elsewhere closes it
  ASSERT_TRUE(WaitUntil([&] { return OtherShownWindows().empty(); }));

  // "显示" right after start-up: a normal window of the designed client size.
  Choose(0);
  ASSERT_TRUE(WaitUntil([&] { return MainWindowViewable(); }));
  const std::string id = MainWindowId();
  auto window = MainWindow();
  EXPECT_EQ(window->width, 417);
  EXPECT_EQ(window->height, 443);
  EXPECT_NE(Sh("xprop -id " + id + " WM_STATE").find("Normal"), std::string::npos);
  EXPECT_NE(Sh("xprop -id " + id + " _NET_WM_NAME").find(ExpectedCaption()), std::string::npos)
      << Sh("xprop -id " + id + " _NET_WM_NAME");
  std::this_thread::sleep_for(300ms);
  Shot("window.png");

  // "隐藏" hides it; "隐藏" again on the hidden window changes nothing.
  Choose(1);
  ASSERT_TRUE(WaitUntil([&] { return !MainWindowViewable(); }));
  Choose(1);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(MainWindowViewable());
  EXPECT_TRUE(OtherShownWindows().empty());

  // A double-click shows it; minimising sends it back to the icon, and it
  // comes back normal, not minimised.
  ClickIcon(1, 2);
  ASSERT_TRUE(WaitUntil([&] { return MainWindowViewable(); }));
  Sh("xdotool windowminimize " + id);
  ASSERT_TRUE(WaitUntil([&] { return !MainWindowViewable(); }));
  ClickIcon(1, 2);
  ASSERT_TRUE(WaitUntil([&] { return MainWindowViewable(); }));
  EXPECT_NE(Sh("xprop -id " + id + " WM_STATE").find("Normal"), std::string::npos);

  // SIGTERM is still the exit command.
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(), 0);
}

TEST_F(DesktopTest, ClosingTheWindowOnlyHidesItAndClientsStayConnected) {
  StartBrevantOnFreePort();
  auto client = Connect();
  ASSERT_EQ(client->Call("TServerMethods1.EchoString", {"before"}), "before");
  // The close button in the title bar, with the real pointer, then the
  // window manager's close request.
  struct Case {
    const char* how;
    std::function<void()> close;
  } cases[] = {
      {"title bar",
       [&] {
         auto w = MainWindow();
         Sh("xdotool mousemove " + std::to_string(w->x + w->width - 10) + " " +
            std::to_string(w->y - 10) + " sleep 0.2 click 1");
       }},
      {"window manager", [&] { Sh("wmctrl -i -c " + MainWindowId()); }},
  };
  for (const auto& c : cases) {
    ClickIcon(1, 2);
    ASSERT_TRUE(WaitUntil([&] { return MainWindowViewable(); })) << c.how;
    c.close();
    EXPECT_TRUE(WaitUntil([&] { return !MainWindowViewable(); })) << c.how;
    EXPECT_TRUE(server_->Running()) << c.how;
    EXPECT_TRUE(IconDocked()) << c.how;
    EXPECT_EQ(client->Call("TServerMethods1.EchoString", {c.how}), c.how);
  }
}

TEST_F(DesktopTest, ExitDropsConnectedClientsAndEndsWithCodeZero) {
  StartBrevantOnFreePort();
  auto a = Connect();
  auto b = Connect();
  ASSERT_EQ(a->Call("TServerMethods1.EchoString", {"a"}), "a");
  ASSERT_EQ(b->Call("TServerMethods1.EchoString", {"b"}), "b");
  Choose(2);
  EXPECT_EQ(server_->Wait(), 0) << server_->Log();
  EXPECT_THROW(a->Call("TServerMethods1.EchoString", {"x"}), brevant::ConnectionLost);
  EXPECT_THROW(b->Call("TServerMethods1.EchoString", {"x"}), brevant::ConnectionLost);
  EXPECT_FALSE(IconDocked());
}

TEST_F(DesktopTest, IconIsAddedAgainWhenTheNotificationAreaRestarts) {
  StartBrevantOnFreePort();
  tray_.reset();
  ASSERT_TRUE(WaitUntil([&] { return PanelId().empty(); }));
  StartTray();
  EXPECT_TRUE(WaitUntil([&] { return IconDocked(); }, 10s)) << Sh("xwininfo -root -tree");
  ASSERT_TRUE(IconSettled());
  // The new icon answers.
  ClickIcon(1, 2);
  EXPECT_TRUE(WaitUntil([&] { return MainWindowViewable(); }));
}

TEST_F(DesktopTest, StartErrorsShowAMessageBoxAndTheIconStillWorks) {
  const int busy_port = FreePort();
  struct Case {
    std::string port;
    std::string message;
  } cases[] = {
      {"abc", "'abc' is not a valid integer value"},
      {std::to_string(busy_port), "cannot listen on port " + std::to_string(busy_port)},
  };
  // Something else listens on the port.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(busy_port));
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  for (const auto& c : cases) {
    StartBrevant("[客户端]\nPort=" + c.port + "\n");
    EXPECT_TRUE(server_->WaitForLog(c.message)) << server_->Log();
    std::vector<std::pair<std::string, Geometry>> boxes;
    ASSERT_TRUE(WaitUntil([&] { return (boxes = OtherShownWindows()).size() == 1; })) << c.port;
    EXPECT_NE(Sh("xprop -id " + boxes[0].first + " _NET_WM_NAME").find("Brevant"),
              std::string::npos);
    EXPECT_FALSE(MainWindowViewable());
    // The box stays open while the icon goes on working: "显示", then "退出".
    ClickIcon(1, 2);
    EXPECT_TRUE(WaitUntil([&] { return MainWindowViewable(); })) << c.port;
    Sh("wmctrl -i -c " + boxes[0].first);
    ASSERT_TRUE(WaitUntil([&] { return OtherShownWindows().empty(); })) << c.port;
    Choose(2);
    EXPECT_EQ(server_->Wait(), 0) << server_->Log();
  }
  ::close(holder);
}

}  // namespace
