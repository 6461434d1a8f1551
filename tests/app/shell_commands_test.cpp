// The shell commands the pages use: only those are reachable, only from the six app windows, files
// only where the user picked them in a dialog, links only of the four allowed kinds.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/app/commands_shell.hpp"

namespace quibrelle::shell_commands {
namespace {

namespace fs = std::filesystem;

// Stands in for the user at a dialog. pick is the file chosen, or empty for a cancelled dialog,
// and accept is the button pressed. Each call adds one line that starts with the calling window's
// label.
struct FakeDialogs : Dialogs {
  std::optional<std::string> pick;
  bool accept = true;
  std::vector<std::string> shown;
  Result<bool> message(const std::string& label, const MessageDialog& d) override {
    shown.push_back(label + ":" + d.kind + ":" + d.title + ":" + d.message + ":" + d.cancel_label);
    return accept;
  }
  Result<std::optional<std::string>> open(const std::string& label, const FileDialog& d) override {
    // Just the first extension of the first filter is recorded, and a call without filters leaves
    // that part empty.
    shown.push_back(label + ":open:" + (d.filters.empty() ? "" : d.filters[0].extensions.at(0)));
    return pick;
  }
  Result<std::optional<std::string>> save(const std::string& label, const FileDialog& d) override {
    shown.push_back(label + ":save:" + d.default_path);
    return pick;
  }
};

// Holds the links that got past the scheme check, so its size also shows what was held back.
struct FakeOpener : Opener {
  std::vector<std::string> opened;
  Status open_url(const std::string& url) override {
    opened.push_back(url);
    return {};
  }
};

// Writes each window call as one line with the label it was given, which lets a test check both
// the action and the window it acted on.
struct FakeOwnWindow : OwnWindow {
  std::vector<std::string> log;
  Status start_dragging(const std::string& label) override { return note("drag " + label); }
  Status minimize(const std::string& label) override { return note("minimize " + label); }
  Status set_size(const std::string& label, int w, int h) override {
    return note("size " + label + " " + std::to_string(w) + "x" + std::to_string(h));
  }
  // The width alone is logged for a limit, and "none" when the limit is taken away.
  Status set_min_size(const std::string& label, std::optional<std::pair<int, int>> s) override {
    return note("min " + label + (s ? " " + std::to_string(s->first) : " none"));
  }
  Status set_max_size(const std::string& label, std::optional<std::pair<int, int>> s) override {
    return note("max " + label + (s ? " " + std::to_string(s->first) : " none"));
  }
  // Shared by the methods above: it records the entry and reports success.
  Status note(std::string entry) {
    log.push_back(std::move(entry));
    return {};
  }
};

// The fakes are shared between the fixture and the registered services, so a test can set an
// answer before a call and read the records after it. Tests call commands by name through the
// dispatcher, as a page would.
struct ShellCommandsTest : ::testing::Test {
  std::shared_ptr<FakeDialogs> dialogs = std::make_shared<FakeDialogs>();
  std::shared_ptr<FakeOpener> opener = std::make_shared<FakeOpener>();
  std::shared_ptr<FakeOwnWindow> windows = std::make_shared<FakeOwnWindow>();
  Dispatcher dispatcher;
  // The process id is enough here: tests in one process run one after another, and each fixture
  // removes the folder before the next one makes it again.
  fs::path dir = fs::temp_directory_path() / ("quibrelle-shellcmd-" + std::to_string(::getpid()));

  ShellCommandsTest() {
    auto services = std::make_shared<ShellServices>();
    services->dialogs = dialogs;
    services->opener = opener;
    services->windows = windows;
    register_shell_commands(dispatcher, services);
    fs::create_directories(dir);
  }
  ~ShellCommandsTest() override { fs::remove_all(dir); }

  // label names the window the call comes from. It decides whether the call is allowed and which
  // window it acts on.
  Result<Json> call(std::string_view name, const Json& args = Json::object(), std::string label = "main") {
    return dispatcher.call(name, args, CallContext{std::move(label)});
  }
  // The stream is a temporary, so it is closed at the end of the statement and the text is in the
  // file before the next command reads it. Earlier content is replaced.
  void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
};

TEST_F(ShellCommandsTest, OnlyTheCommandsThePagesUseExist) {
  for (auto name : {"plugin:window|show", "plugin:window|set_focus", "plugin:window|set_position",
                    "plugin:window|set_always_on_top", "plugin:autostart|enable", "plugin:autostart|is_enabled",
                    "plugin:opener|open_path", "plugin:fs|read_dir", "plugin:app|app_hide"}) {
    // The command table itself is asked, so these names are not registered at all, rather than
    // refused when they are called.
    EXPECT_FALSE(dispatcher.contains(name)) << name;
  }
  EXPECT_EQ(*call("plugin:app|version"), Json("0.3.24"));
  // Listening is accepted and answered with null, so a page that subscribes gets a success.
  EXPECT_EQ(*call("plugin:event|listen", {{"event", "x"}}), Json(nullptr));
}

TEST_F(ShellCommandsTest, ConsoleAndUnknownViewsAreRefused) {
  // A console window, an unknown label and an empty one are treated alike.
  for (auto label : {"console-s1", "somewhere", ""}) {
    auto result = call("plugin:dialog|message", {{"message", "hi"}}, label);
    ASSERT_FALSE(result) << label;
  }
  // The refusal has to come before the dialog is shown, not after the user has answered it.
  EXPECT_TRUE(dialogs->shown.empty());
}

TEST_F(ShellCommandsTest, WindowCallsActOnTheCallersOwnWindow) {
  ASSERT_TRUE(call("plugin:window|start_dragging", Json::object(), "widget"));
  ASSERT_TRUE(call("plugin:window|minimize"));
  // The sizes arrive as JSON numbers and may have a fraction: 150.4 reaches the window as 150.
  ASSERT_TRUE(call("plugin:window|set_size", {{"width", 260}, {"height", 150.4}}, "update"));
  ASSERT_TRUE(call("plugin:window|set_min_size", {{"size", {{"width", 146}, {"height", 86}}}}, "widget"));
  // For a limit, null is a valid value and means no limit. For set_size the same argument is an
  // error, as the last bad case below shows.
  ASSERT_TRUE(call("plugin:window|set_max_size", {{"size", nullptr}}, "widget"));
  EXPECT_EQ(windows->log, (std::vector<std::string>{"drag widget", "minimize main", "size update 260x150",
                                                    "min widget 146", "max widget none"}));
  // Missing numbers, a number sent as text, a negative width and a size without its own width and
  // height are each refused.
  for (Json bad : {Json::object(), Json{{"width", "1"}, {"height", 2}}, Json{{"width", -1}, {"height", 2}},
                   Json{{"size", nullptr}}}) {
    EXPECT_FALSE(call("plugin:window|set_size", bad)) << bad.dump();
  }
}

TEST_F(ShellCommandsTest, FilesAreReachableOnlyOnceADialogReturnedThem) {
  const fs::path picked = dir / "export.json";
  const fs::path other = dir / "other.json";
  write(picked, "{\"v\":\"中文\"}");
  write(other, "secret");

  // The file exists and can be read, so the refusal comes from the missing permission alone.
  auto refused = call("plugin:fs|read_text_file", {{"path", picked.string()}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "没有访问该文件的权限：" + picked.string());

  dialogs->pick = std::nullopt;
  // A cancelled dialog is a success with null, not an error, so the page can tell it from a
  // failure.
  EXPECT_EQ(*call("plugin:dialog|open", {{"filters", {{{"name", "配置"}, {"extensions", {"json"}}}}}}), Json(nullptr));
  dialogs->pick = picked.string();
  // Returning the path is what opens the file to the page: the same read that was refused above
  // now works.
  EXPECT_EQ(*call("plugin:dialog|open"), Json(picked.string()));
  EXPECT_EQ(*call("plugin:fs|read_text_file", {{"path", picked.string()}}), Json("{\"v\":\"中文\"}"));
  // Permission is given for the one file, not its folder, so a neighbour stays closed for reading
  // and for writing.
  EXPECT_FALSE(call("plugin:fs|read_text_file", {{"path", other.string()}}));
  EXPECT_FALSE(call("plugin:fs|write_text_file", {{"path", other.string()}, {"contents", "x"}}));

  const fs::path target = dir / "out.json";
  dialogs->pick = target.string();
  EXPECT_EQ(*call("plugin:dialog|save", {{"defaultPath", "quibrelle.json"}}), Json(target.string()));
  // The path is spelled with an extra "." in it and must still match the one the dialog returned,
  // so the two are compared in a normal form rather than as raw text.
  ASSERT_TRUE(call("plugin:fs|write_text_file", {{"path", (dir / "." / "out.json").string()}, {"contents", "数据"}}));
  std::ifstream in(target);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "数据");
}

// What the user reads when a file cannot be used is Chinese, with the file's path.
TEST_F(ShellCommandsTest, FileFailuresAreToldInChinese) {
  const fs::path gone = dir / "gone.json";
  const fs::path big = dir / "big.json";
  const fs::path nowhere = dir / "missing-folder" / "out.json";
  // One byte over the limit, the smallest file that has to be refused.
  write(big, std::string(kMaxTextFileBytes + 1, 'x'));
  // Each path is picked first, so the first three cases below fail because of the file itself and
  // not for lack of permission. Earlier picks stay valid while later ones are added.
  for (const auto& path : {gone, big, nowhere}) {
    dialogs->pick = path.string();
    ASSERT_TRUE(call("plugin:dialog|open"));
  }
  const struct {
    const char* command;
    fs::path path;
    std::string message;
  } cases[] = {
      {"plugin:fs|read_text_file", gone, "无法打开文件：" + gone.string()},
      {"plugin:fs|read_text_file", big, "文件过大：" + big.string()},
      {"plugin:fs|write_text_file", nowhere, "无法打开文件：" + nowhere.string()},
      {"plugin:fs|read_text_file", dir / "never-picked.json", "没有访问该文件的权限：" + (dir / "never-picked.json").string()},
  };
  // The last case was not picked and does not exist either. It gets the permission text, so
  // permission is checked before the file is touched and the reply does not tell whether the file
  // is there.
  for (const auto& c : cases) {
    // Both arguments are sent to either command; reading takes no notice of the contents.
    auto result = call(c.command, {{"path", c.path.string()}, {"contents", "{}"}});
    ASSERT_FALSE(result) << c.command << " " << c.path;
    EXPECT_EQ(result.error(), c.message);
  }
}

TEST_F(ShellCommandsTest, ReadingDecodesTheFileAsUtf8Text) {
  // Each broken byte gives a replacement character of its own: the two bytes left of a cut
  // three-byte character become two of them. The mark is dropped at the very start of the file and
  // nowhere else.
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"\xEF\xBB\xBF{\"v\":1}", "{\"v\":1}"},                      // a leading byte-order mark goes
      {"a\xEF\xBB\xBF", "a\xEF\xBB\xBF"},                             // one further in stays
      {std::string("ab\xff\xfe", 4), "ab\xEF\xBF\xBD\xEF\xBF\xBD"},      // broken bytes become U+FFFD
      {"\xE4\xB8", "\xEF\xBF\xBD\xEF\xBF\xBD"},                         // a cut sequence too
      {"中文", "中文"},
  };
  const fs::path picked = dir / "text.json";
  dialogs->pick = picked.string();
  // One pick serves all the cases, because permission belongs to the path and stays when the
  // file's content is replaced.
  ASSERT_TRUE(call("plugin:dialog|open"));
  for (const auto& c : cases) {
    write(picked, c.bytes);
    auto result = call("plugin:fs|read_text_file", {{"path", picked.string()}});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, Json(c.text)) << c.bytes;
  }
}

TEST_F(ShellCommandsTest, LinksOpenOnlyForTheAllowedSchemes) {
  for (auto url : {"https://example.com/a", "http://127.0.0.1:8080/", "mailto:a@example.com", "tel:+861234"}) {
    EXPECT_TRUE(call("plugin:opener|open_url", {{"url", url}})) << url;
  }
  // The app's own scheme and an empty text are refused along with the file, script and share
  // links.
  for (auto url : {"file:///etc/passwd", "javascript:alert(1)", "smb://host/share", "quibrelle://app/x", ""}) {
    EXPECT_FALSE(call("plugin:opener|open_url", {{"url", url}})) << url;
  }
  // Four links were allowed and four were opened, so none of the refused ones reached the opener.
  EXPECT_EQ(opener->opened.size(), 4u);
}

TEST_F(ShellCommandsTest, MessageDialogReportsTheAnswer) {
  dialogs->accept = false;
  // Pressing cancel is a successful reply of false. An error is kept for a call that is itself
  // wrong, such as the one without a message at the end.
  EXPECT_EQ(*call("plugin:dialog|message",
                  {{"message", "删除？"}, {"title", "确认"}, {"kind", "warning"}, {"cancelLabel", "取消"}}),
            Json(false));
  EXPECT_EQ(dialogs->shown.back(), "main:warning:确认:删除？:取消");
  EXPECT_FALSE(call("plugin:dialog|message", {{"title", "no message"}}));
}

}  // namespace
}  // namespace quibrelle::shell_commands
