// The menu-bar icon in an XEmbed system tray: the test plays a minimal tray (it owns the tray
// selection and docks the icons that ask), then clicks the docked icon with xdotool.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "gui_session.hpp"

extern char** environ;

namespace quibrelle::gui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path kOut = QUIBRELLE_GUI_OUT_DIR;

// Where the tray sits: the bottom right corner of the 1280 x 800 screen, away from the app's windows.
constexpr int kTrayX = 1180;
constexpr int kTrayY = 760;

// Owns _NET_SYSTEM_TRAY_S0 and reparents every icon that asks to dock into its own window.
class FakeSystemTray {
 public:
  // `panel` is the tray's background colour (0xRRGGBB on the display's true-colour visual).
  explicit FakeSystemTray(const std::string& display_name, unsigned long panel = 0x000000) {
    // An icon window may be gone by the time it is docked; Xlib's default handler would end the test.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    display_ = XOpenDisplay(display_name.c_str());
    if (display_ == nullptr) return;
    Window root = DefaultRootWindow(display_);
    tray_ = XCreateSimpleWindow(display_, root, kTrayX, kTrayY, 96, 32, 0, 0, panel);
    XMapRaised(display_, tray_);
    selection_ = XInternAtom(display_, "_NET_SYSTEM_TRAY_S0", False);
    opcode_ = XInternAtom(display_, "_NET_SYSTEM_TRAY_OPCODE", False);
    xembed_ = XInternAtom(display_, "_XEMBED", False);
    XSetSelectionOwner(display_, selection_, tray_, CurrentTime);
    XEvent manager{};
    manager.xclient.type = ClientMessage;
    manager.xclient.window = root;
    manager.xclient.message_type = XInternAtom(display_, "MANAGER", False);
    manager.xclient.format = 32;
    manager.xclient.data.l[0] = CurrentTime;
    manager.xclient.data.l[1] = static_cast<long>(selection_);
    manager.xclient.data.l[2] = static_cast<long>(tray_);
    XSendEvent(display_, root, False, StructureNotifyMask, &manager);
    XFlush(display_);
    thread_ = std::thread([this] { run(); });
  }

  ~FakeSystemTray() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  bool ready() const { return display_ != nullptr; }
  int docked() const { return docked_.load(); }

  // The screen point in the middle of the icon docked last, once it is on screen. The app may
  // dock a new icon window after the first and size it as it likes, so the test aims at the
  // icon as it is now, not at a fixed place in the tray.
  std::optional<std::pair<int, int>> icon_centre(const std::string& display_name) const {
    Display* display = XOpenDisplay(display_name.c_str());
    if (display == nullptr) return std::nullopt;
    std::optional<std::pair<int, int>> centre;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, tray_, &root, &parent, &children, &count) != 0) {
      for (unsigned int i = 0; i < count; ++i) {  // bottom to top: the last viewable one is on top
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(display, children[i], &attributes) == 0 || attributes.map_state != IsViewable) continue;
        centre = std::pair{kTrayX + attributes.x + attributes.width / 2, kTrayY + attributes.y + attributes.height / 2};
      }
      if (children != nullptr) XFree(children);
    }
    XCloseDisplay(display);
    return centre;
  }

private:
  void run() {
    while (!stop_) {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == ClientMessage && event.xclient.message_type == opcode_ && event.xclient.data.l[1] == 0) {
          dock(static_cast<Window>(event.xclient.data.l[2]));
        } else if (event.type == ConfigureNotify && event.xconfigure.window != tray_ &&
                   (event.xconfigure.width != kIconSize || event.xconfigure.height != kIconSize)) {
          // As panels do, the tray keeps the size it gave its icon: a plug that sizes its own window
          // (GTK may do so after the tray's resize reached it, on a slow machine) is put back.
          XResizeWindow(display_, event.xconfigure.window, kIconSize, kIconSize);
          XFlush(display_);
        }
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  void dock(Window icon) {
    XSelectInput(display_, icon, StructureNotifyMask);
    XReparentWindow(display_, icon, tray_, 0, 0);
    XResizeWindow(display_, icon, kIconSize, kIconSize);
    XEvent notify{};
    notify.xclient.type = ClientMessage;
    notify.xclient.window = icon;
    notify.xclient.message_type = xembed_;
    notify.xclient.format = 32;
    notify.xclient.data.l[0] = CurrentTime;
    notify.xclient.data.l[1] = 0;  // XEMBED_EMBEDDED_NOTIFY
    notify.xclient.data.l[3] = static_cast<long>(tray_);
    XSendEvent(display_, icon, False, NoEventMask, &notify);
    XMapRaised(display_, icon);
    XFlush(display_);
    ++docked_;
  }

  static constexpr int kIconSize = 32;
  Display* display_ = nullptr;
  Window tray_ = 0;
  Atom selection_ = 0, opcode_ = 0, xembed_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> docked_{0};
  std::thread thread_;
};

int xdotool(const std::string& display, std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back("DISPLAY=" + display);
  auto argv = c_strings(args);
  auto envp = c_strings(env);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "xdotool", nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Where the pointer is on the screen.
std::optional<std::pair<int, int>> pointer_at(const std::string& display_name) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return std::nullopt;
  Window root = 0, child = 0;
  int x = 0, y = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  const bool known = XQueryPointer(display, DefaultRootWindow(display), &root, &child, &x, &y, &wx, &wy, &mask) != 0;
  XCloseDisplay(display);
  if (!known) return std::nullopt;
  return std::pair{x, y};
}

// The app as a child of the test, so its exit status can be read.
class AppProcess {
 public:
  AppProcess(const std::vector<std::string>& env, const fs::path& log) {
    std::vector<std::string> args = {QUIBRELLE_APP_BINARY};
    auto argv = c_strings(args);
    auto envp = c_strings(env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // its web processes end with it
    if (::posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
    if (pid_ > 0) track_child(pid_);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  ~AppProcess() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      untrack_child(pid_);
    }
  }
  // The exit status once the app has ended within `timeout`, else none.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        ::kill(-pid_, SIGKILL);  // what is left of its web processes
        untrack_child(pid_);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
};

// Whether a popup menu is on screen: GTK maps it as an override-redirect window of its own.
bool menu_open(const std::string& display) {
  for (const auto& window : x11_windows(display)) {
    if (window.mapped && window.override_redirect && window.width > 10 && window.height > 10) return true;
  }
  return false;
}

// Linux trays show an icon's own colours (nothing recolours a template image to suit the panel):
// the docked icon must stand out from a black panel and from a white one.
struct Panel {
  const char* name;
  unsigned long colour;
};

class TrayIconOnPanel : public ::testing::TestWithParam<Panel> {};

TEST_P(TrayIconOnPanel, TheIconStandsOutFromThePanel) {
  const Panel panel = GetParam();
  VirtualDisplay display(kOut / "xvfb-tray-panel.log");
  FakeSystemTray tray(display.name(), panel.colour);
  ASSERT_TRUE(tray.ready());
  TempHome home;
  fs::remove(kOut / "app-tray-panel.log");  // the log of this start only
  AppProcess app(home.environment(display.name()), kOut / "app-tray-panel.log");
  ASSERT_TRUE(wait_until([&] { return tray.docked() >= 1; })) << "the app docked its icon";
  ASSERT_TRUE(x11_round_trip(display.name(), kWidgetTitle));

  const int pr = static_cast<int>((panel.colour >> 16) & 0xff), pg = static_cast<int>((panel.colour >> 8) & 0xff),
            pb = static_cast<int>(panel.colour & 0xff);
  const fs::path shot = kOut / "screenshots" / ("tray-icon-on-" + std::string(panel.name) + ".png");
  fs::create_directories(shot.parent_path());
  // Pixels of the tray that differ clearly from the panel: the icon once it is drawn.
  auto standing_out = [&] {
    if (run_tool(display.name(), {"import", "-window", "root", "-crop", "96x32+" + std::to_string(kTrayX) + "+" +
                                                                          std::to_string(kTrayY),
                                  "+repage", shot.string()}) != 0) {
      return 0;
    }
    GdkPixbuf* image = gdk_pixbuf_new_from_file(shot.c_str(), nullptr);
    if (image == nullptr) return 0;
    int count = 0;
    const int channels = gdk_pixbuf_get_n_channels(image), stride = gdk_pixbuf_get_rowstride(image);
    for (int y = 0; y < gdk_pixbuf_get_height(image); ++y) {
      for (int x = 0; x < gdk_pixbuf_get_width(image); ++x) {
        const guchar* p = gdk_pixbuf_get_pixels(image) + y * stride + x * channels;
        if (std::abs(p[0] - pr) + std::abs(p[1] - pg) + std::abs(p[2] - pb) > 300) ++count;
      }
    }
    g_object_unref(image);
    return count;
  };
  // The glyph covers well over a tenth of its 32 x 32 slot.
  EXPECT_TRUE(wait_until([&] { return standing_out() >= 120; })) << "pixels apart from the panel: " << standing_out();
  // Docking the icon leaves no GTK or GDK complaint behind.
  std::ifstream log(kOut / "app-tray-panel.log");
  for (std::string line; std::getline(log, line);) EXPECT_EQ(line.find("-CRITICAL"), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(Panels, TrayIconOnPanel,
                         ::testing::Values(Panel{"black", 0x000000}, Panel{"white", 0xffffff}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AppTray, LeftReleaseShowsTheMainWindowAndQuitEndsWithZero) {
  VirtualDisplay display(kOut / "xvfb-tray.log");
  FakeSystemTray tray(display.name());
  ASSERT_TRUE(tray.ready());
  TempHome home;
  AppProcess app(home.environment(display.name()), kOut / "app-tray.log");

  ASSERT_TRUE(wait_until([&] { return tray.docked() >= 1; })) << "the app docked its icon: " << tray.docked();
  // The app has taken the embedding in once it answers a ping sent after it.
  ASSERT_TRUE(x11_round_trip(display.name(), kWidgetTitle));
  ASSERT_TRUE(await_mapped(display.name(), kWidgetTitle));
  EXPECT_FALSE(window_mapped(display.name(), kMainTitle));
  auto point_at_icon = [&] {
    std::optional<std::pair<int, int>> centre;
    if (!wait_until([&] { return (centre = tray.icon_centre(display.name())).has_value(); })) return false;
    // xdotool's --sync waits for a move that never comes when the pointer is there already.
    if (pointer_at(display.name()) == *centre) return true;
    return xdotool(display.name(), {"mousemove", "--sync", std::to_string(centre->first), std::to_string(centre->second)}) == 0;
  };
  // A right click opens the menu. The menu is up once the app answers a ping sent after the click;
  // a menu that the app had to drop again (its grab broken by a window of its own coming up on a
  // busy machine) is asked for once more, as a person would click again.
  auto open_menu = [&] {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (!point_at_icon() || xdotool(display.name(), {"click", "3"}) != 0) return false;
      if (x11_round_trip(display.name(), kWidgetTitle) && wait_until([&] { return menu_open(display.name()); }, 2s)) {
        return true;
      }
    }
    return false;
  };
  // The right click shows nothing else.
  ASSERT_TRUE(open_menu()) << "the icon's menu opens";
  EXPECT_FALSE(window_mapped(display.name(), kMainTitle));
  ASSERT_EQ(xdotool(display.name(), {"key", "Escape"}), 0);
  ASSERT_TRUE(wait_until([&] { return !menu_open(display.name()); })) << "Escape closes the menu";

  // Pressing the left button shows nothing yet; releasing it shows the main window. The app has
  // handled the press once it answers a ping sent after it.
  ASSERT_TRUE(point_at_icon());
  ASSERT_EQ(xdotool(display.name(), {"mousedown", "1"}), 0);
  ASSERT_TRUE(x11_round_trip(display.name(), kWidgetTitle));
  EXPECT_FALSE(window_mapped(display.name(), kMainTitle));
  ASSERT_EQ(xdotool(display.name(), {"mouseup", "1"}), 0);
  EXPECT_TRUE(await_mapped(display.name(), kMainTitle));

  // "退出", the second item of the icon's menu, ends the app with status 0.
  ASSERT_TRUE(open_menu()) << "the icon's menu opens again";
  ASSERT_EQ(xdotool(display.name(), {"key", "Down", "Down", "Return"}), 0);
  EXPECT_EQ(app.wait_exit(kWaitLimit), 0);
}

}  // namespace
}  // namespace quibrelle::gui
