// The Linux stand-ins that need no display: the XDG autostart entry and the single-instance lock
// with its hand-over socket.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>

#include "platform/autostart.hpp"
#include "platform/dock.hpp"
#include "platform/single_instance.hpp"

namespace quibrelle::platform {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "quibrelle-platform-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

TEST(XdgAutostart, EntryStartsTheBinaryByItsQuotedPathWithoutArguments) {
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
    EXPECT_NE(text->find(exec), std::string::npos) << *text;
    EXPECT_TRUE(text->starts_with("[Desktop Entry]\nType=Application\n")) << *text;
  }
  EXPECT_FALSE(XdgAutostart::entry_text("relative/quibrelle"));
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
  std::atomic<int> handed{0};
  ASSERT_TRUE((*first)->listen([&] { ++handed; }));
  EXPECT_EQ(fs::status(runtime.path / "com.quibrelle.desktop.sock").permissions() & fs::perms::others_all,
            fs::perms::none);

  for (int i = 1; i <= 2; ++i) {
    auto second = SingleInstance::acquire(runtime.path);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ((*second)->role(), SingleInstance::Role::Secondary);
    EXPECT_EQ(handed, i) << "the first instance was asked before the second one ended";
  }

  first->reset();
  auto next = SingleInstance::acquire(runtime.path);
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)->role(), SingleInstance::Role::Primary) << "the lock goes with the instance";
}

TEST(Dock, PolicyFollowsTheLastRequest) {
  set_dock_visible(false);
  EXPECT_EQ(activation_policy(), ActivationPolicy::Accessory);
  set_dock_visible(true);
  EXPECT_EQ(activation_policy(), ActivationPolicy::Regular);
}

}  // namespace
}  // namespace quibrelle::platform
