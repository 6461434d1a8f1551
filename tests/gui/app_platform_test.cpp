// The Linux stand-ins that need no display: the XDG autostart entry and the single-instance lock
// with its hand-over socket.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>

#include "platform/autostart.hpp"
#include "platform/dock.hpp"
#include "platform/single_instance.hpp"
#include "gui_session.hpp"

namespace quibrelle::platform {
namespace {

namespace fs = std::filesystem;

// Creates a fresh directory and deletes it with everything in it on destruction. Declared first in
// each test that uses it, it is destroyed last, so instances holding files in it have gone by
// then.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the chosen suffix over the six X characters in place, so the pattern has to
    // be a writable string.
    std::string pattern = (fs::temp_directory_path() / "quibrelle-platform-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

TEST(XdgAutostart, EntryStartsTheBinaryByItsQuotedPathWithoutArguments) {
  // Two layers of escaping add up. Quoting puts one backslash before a quote, backtick, dollar or
  // backslash, and the desktop file's string rule then doubles each backslash. So $ comes out as
  // \\$ and a single backslash as four. A percent sign is doubled instead, since a lone one would
  // start a field code.
  const std::pair<const char*, const char*> cases[] = {
      {"/opt/quibrelle/quibrelle", "Exec=\"/opt/quibrelle/quibrelle\"\n"},
      {"/home/a b/quibrelle", "Exec=\"/home/a b/quibrelle\"\n"},
      {"/x/$HOME/q", "Exec=\"/x/\\\\$HOME/q\"\n"},
      {"/x/100%/q", "Exec=\"/x/100%%/q\"\n"},
      {"/x/a\"b`c\\d/q", "Exec=\"/x/a\\\\\"b\\\\`c\\\\\\\\d/q\"\n"},
  };
  for (auto [path, exec] : cases) {
    auto text = XdgAutostart::entry_text(path);
    ASSERT_TRUE(text) << path;
    // The expected text runs from Exec= to the newline right after the closing quote, so an added
    // argument would break the match.
    EXPECT_NE(text->find(exec), std::string::npos) << *text;
    EXPECT_TRUE(text->starts_with("[Desktop Entry]\nType=Application\n")) << *text;
  }
  EXPECT_FALSE(XdgAutostart::entry_text("relative/quibrelle"));
  // A raw newline would end the Exec line early and turn the rest of the path into a line of its
  // own.
  EXPECT_FALSE(XdgAutostart::entry_text("/x/line\nbreak"));
  EXPECT_FALSE(XdgAutostart::entry_text(""));
}

TEST(XdgAutostart, EnableAndDisableWriteAndRemoveTheEntry) {
  TempDir home;
  XdgAutostart autostart(home.path, "/opt/quibrelle/quibrelle");
  EXPECT_EQ(autostart.entry_path(), home.path / "autostart" / "com.quibrelle.desktop.desktop");
  EXPECT_EQ(autostart.is_enabled(), false);
  ASSERT_TRUE(autostart.enable());
  EXPECT_EQ(autostart.is_enabled(), true);
  ASSERT_TRUE(autostart.enable()) << "enabling twice replaces the entry";
  EXPECT_FALSE(fs::exists(home.path / "autostart" / "com.quibrelle.desktop.desktop.tmp"));
  ASSERT_TRUE(autostart.disable());
  EXPECT_EQ(autostart.is_enabled(), false);
  EXPECT_TRUE(autostart.disable()) << "removing a missing entry is no error";

  XdgAutostart nowhere(home.path, "");
  EXPECT_FALSE(nowhere.enable());
}

TEST(SingleInstance, ASecondLaunchIsHandedToTheFirst) {
  TempDir runtime;
  auto first = SingleInstance::acquire(runtime.path);
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ((*first)->role(), SingleInstance::Role::Primary);
  // Atomic because the callback cannot run on the test's thread, which is blocked inside acquire
  // while the hand-over takes place.
  std::atomic<int> handed{0};
  ASSERT_TRUE((*first)->listen([&] { ++handed; }));
  EXPECT_EQ(fs::status(runtime.path / "com.quibrelle.desktop.sock").permissions() & fs::perms::others_all,
            fs::perms::none);

  for (int i = 1; i <= 2; ++i) {
    auto second = SingleInstance::acquire(runtime.path);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ((*second)->role(), SingleInstance::Role::Secondary);
    // An empty hand_over_error means success. The streamed dereference is evaluated only when the
    // expectation fails, which is when there is a value to read.
    EXPECT_FALSE((*second)->hand_over_error()) << *(*second)->hand_over_error();
    EXPECT_EQ(handed, i) << "the first instance was asked before the second one ended";
  }

  // Resets the pointer held inside the result, which destroys the primary while its directory
  // stays in place.
  first->reset();
  auto next = SingleInstance::acquire(runtime.path);
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)->role(), SingleInstance::Role::Primary) << "the lock goes with the instance";
}

// Has to name the same file the listener binds, or the tests below would disturb a path nobody
// uses.
fs::path socket_of(const TempDir& runtime) { return runtime.path / "com.quibrelle.desktop.sock"; }

// A Unix socket at `path` that queues connections and never takes them: an instance that hangs.
int silent_socket(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  ::unlink(path.c_str());
  // The kernel completes connections into the backlog without an accept, so a client connects
  // successfully and then waits for an answer. The unlink above is needed because bind refuses a
  // path that exists.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(SingleInstance, ALaunchThatCannotReachTheRunningInstanceStillEndsAsSecondary) {
  // The running instance holds the lock; its listener is missing, or its socket takes a connection
  // and never answers. Either way the new launch must not run beside it.
  for (bool hangs : {false, true}) {
    SCOPED_TRACE(hangs ? "socket never answers" : "no listener");
    TempDir runtime;
    auto first = SingleInstance::acquire(runtime.path);
    ASSERT_TRUE(first) << first.error();
    // The first instance never calls listen here, so the path is free for the silent socket. The
    // caller owns the descriptor and closes it below.
    int hung = hangs ? silent_socket(socket_of(runtime)) : -1;
    if (hangs) {
      ASSERT_GE(hung, 0);
    }
    // The short limit bounds the wait for a reply in the hanging case.
    auto second = SingleInstance::acquire(runtime.path, std::chrono::milliseconds(500));
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ((*second)->role(), SingleInstance::Role::Secondary);
    ASSERT_TRUE((*second)->hand_over_error());
    EXPECT_FALSE((*second)->hand_over_error()->empty());
    if (hung >= 0) ::close(hung);
  }
}

TEST(SingleInstance, TheListenerBindsItsSocketAgainWhenTheFileIsRemovedOrReplaced) {
  for (bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replaced by a plain file" : "removed");
    TempDir runtime;
    auto first = SingleInstance::acquire(runtime.path);
    ASSERT_TRUE(first) << first.error();
    std::atomic<int> handed{0};
    ASSERT_TRUE((*first)->listen([&] { ++handed; }));
    const fs::path socket = socket_of(runtime);
    fs::remove(socket);
    if (replace) std::ofstream(socket) << "not a socket";
    // Checks for a socket, not mere existence, because the plain file would satisfy that at once.
    ASSERT_TRUE(gui::wait_until([&] { return fs::is_socket(socket); })) << "the socket is back";
    auto second = SingleInstance::acquire(runtime.path);
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE((*second)->hand_over_error()) << *(*second)->hand_over_error();
    EXPECT_EQ(handed, 1);
  }
}

TEST(SingleInstance, TheListenerOutlivesAcceptsRefusedForWantOfDescriptors) {
  TempDir runtime;
  auto first = SingleInstance::acquire(runtime.path);
  ASSERT_TRUE(first) << first.error();
  std::atomic<int> handed{0};
  ASSERT_TRUE((*first)->listen([&] { ++handed; }));
  // Opened before the limit drops, since socket needs a free descriptor itself while connect does
  // not.
  int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval patience{static_cast<time_t>(gui::kWaitLimit.count() / 1000), 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_of(runtime).c_str(), sizeof(addr.sun_path) - 1);

  // With the limit at the lowest free descriptor, the listener's accept fails with EMFILE.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // open returns the lowest unused number, and the limit is one above the highest number allowed.
  // If this gives 9, a limit of 9 permits 0 to 8, all taken.
  int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  // Only the soft limit changes; keeping the hard one lets the process raise the soft limit again
  // afterwards.
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  // Results are kept in variables and asserted after the limit is restored, because a failed
  // ASSERT returns at once and would leave the whole process short of descriptors.
  bool connected = ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  bool refused = connected && gui::wait_until([&] { return (*first)->failed_accepts() > 0; });
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(connected);
  ASSERT_TRUE(refused) << "the accept failed while descriptors ran out";

  // The queued launch is served once descriptors are back, and so is the next one.
  ASSERT_EQ(::write(client, "show\n", 5), 5);
  // Zero-filled and larger than the three-byte reply, so the text stays terminated for the string
  // comparison.
  char reply[8] = {};
  EXPECT_EQ(::read(client, reply, sizeof reply), 3);
  EXPECT_STREQ(reply, "ok\n");
  ::close(client);
  auto second = SingleInstance::acquire(runtime.path);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE((*second)->hand_over_error()) << *(*second)->hand_over_error();
  // One call for the raw client and one for the second launch.
  EXPECT_EQ(handed, 2);
}

// Ends on visible, so the process is left with the Regular policy.
TEST(Dock, PolicyFollowsTheLastRequest) {
  set_dock_visible(false);
  EXPECT_EQ(activation_policy(), ActivationPolicy::Accessory);
  set_dock_visible(true);
  EXPECT_EQ(activation_policy(), ActivationPolicy::Regular);
}

}  // namespace
}  // namespace quibrelle::platform
