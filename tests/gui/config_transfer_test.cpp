// The configuration export and import as a person does them: the settings page's buttons, the key
// typed into the page's dialog, and the native save and open dialogs answered by typing a path
// (xdotool), so the file goes through exactly the road a user's file takes. The file written by one
// app is imported by a second app with a fresh data folder, which then holds the same stations.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "fakes/fake_deepseek.hpp"
#include "fakes/fake_sub2api.hpp"
#include "gui_session.hpp"

namespace quibrelle::gui {
namespace {

namespace fs = std::filesystem;

const fs::path kOut = QUIBRELLE_GUI_OUT_DIR;
const fs::path kShots = kOut / "screenshots" / "config-transfer";
constexpr const char* kDeepseekKey = "sk-transfer-test-0123456789";
constexpr const char* kTransferKey = "qa12ws";  // typed in lower case; the page upper-cases it

const std::string kHelpers = R"JS(
  window.__t = window.__t || {
    q: (selector) => document.querySelector(selector),
    button: (name) => [...document.querySelectorAll('button')].find(
      (b) => b.getAttribute('aria-label') === name || b.textContent.trim() === name),
    press(name) {
      const button = window.__t.button(name);
      if (!button) throw new Error('no button ' + name);
      button.click();
    },
    dialogTitle: () => document.querySelector('.config-transfer-dialog h2')?.textContent ?? null,
  };
)JS";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A native dialog on screen: mapped, not a menu, not one of the app's own windows (all titled
// "Quibrelle…"); with a title, only one titled so.
std::optional<X11Window> native_dialog(const std::string& display, const std::string& title = {}) {
  for (const auto& window : x11_windows(display)) {
    if (!window.mapped || window.override_redirect || window.title.starts_with("Quibrelle")) continue;
    if (title.empty() ? window.title.find("Quibrelle") == std::string::npos : window.title == title) return window;
  }
  return std::nullopt;
}

class ConfigTransfer : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(kShots);
    deepseek_.set_api_key(kDeepseekKey);
    deepseek_.set_balance_infos(Json::parse(R"([{"currency":"CNY","total_balance":"42.80"}])"));
    fakes::Sub2ApiAccount bob;
    bob.balance = 12.5;
    sub2api_.add_account(bob);
  }

  // An app with a data folder of its own, its main window open on the settings page.
  void start_app(AppSession::Options options = {}) {
    app_.reset();
    options.binary = QUIBRELLE_APP_BINARY;
    if (options.log_dir.empty()) options.log_dir = kOut;
    options.env = deepseek_.app_environment();
    app_ = std::make_unique<AppSession>(options);
    ASSERT_TRUE(app_->open_view(kWidgetTitle));
    ASSERT_TRUE(wait_until([&] { return invoke("show_main_window").contains("ok"); }));
    ASSERT_TRUE(await_mapped(app_->display(), kMainTitle));
    ASSERT_TRUE(app_->open_view(kMainTitle));
  }

  void open_settings() {
    ASSERT_EQ(wait("return !!__t.button('设置');"), true);
    js("__t.press('设置');");
    ASSERT_EQ(wait("return !!__t.q('.config-transfer-card');"), true);
  }

  Json js(const std::string& script, const Json& args = Json::array()) { return app_->execute(kHelpers + script, args); }
  Json wait(const std::string& script) { return app_->wait_for(kHelpers + script, std::chrono::seconds(60)); }
  Json invoke(const std::string& command, const Json& args = Json::object()) {
    return app_->execute_async(kInvoke, Json::array({command, args}));
  }
  Json app_data() {
    auto reply = invoke("get_app_data");
    EXPECT_TRUE(reply.contains("ok")) << reply.dump();
    return reply.value("ok", Json::object());
  }

  bool dialog_shows(const std::string& title) {
    return wait("return __t.dialogTitle() === " + Json(title).dump() + ";") == true;
  }
  // Types the key into the page's dialog and confirms it.
  void answer_key(const std::string& title, const std::string& key, const std::string& confirm) {
    ASSERT_TRUE(dialog_shows(title)) << js("return __t.dialogTitle();");
    app_->type_into(".config-transfer-dialog input", key);
    js("__t.press(arguments[0]);", Json::array({confirm}));
  }

  // Focuses the native dialog titled `title` and types `path` into its file name field.
  void choose_file(const std::string& title, const fs::path& path, bool open) {
    std::optional<X11Window> dialog;
    ASSERT_TRUE(wait_until([&] { return (dialog = native_dialog(app_->display(), title)).has_value(); })) << title;
    const std::string id = std::to_string(dialog->id);
    ASSERT_EQ(run_tool(app_->display(), {"xdotool", "windowfocus", "--sync", id}), 0);
    // The open dialog shows its file list first; Ctrl+L brings up its location field.
    if (open) {
      ASSERT_EQ(run_tool(app_->display(), {"xdotool", "key", "ctrl+l"}), 0);
    }
    ASSERT_EQ(run_tool(app_->display(), {"xdotool", "key", "ctrl+a"}), 0);
    ASSERT_EQ(run_tool(app_->display(), {"xdotool", "type", path.string()}), 0);
    // The field may still be completing the name when the first Return arrives; the dialog then
    // keeps it, and a second one answers.
    bool closed = false;
    for (int attempt = 0; attempt < 3 && !closed; ++attempt) {
      ASSERT_EQ(run_tool(app_->display(), {"xdotool", "key", "Return"}), 0);
      closed = wait_until([&] { return !native_dialog(app_->display(), title); }, std::chrono::seconds(10));
    }
    if (!closed) {
      app_->screenshot(kShots / "file-dialog-stays-open.png");
      FAIL() << title << " stays open";
    }
  }

  // Waits for the message dialog that ends a flow and closes it.
  void dismiss_message() {
    std::optional<X11Window> dialog;
    ASSERT_TRUE(wait_until([&] { return (dialog = native_dialog(app_->display())).has_value(); })) << "a message dialog";
    const std::string id = std::to_string(dialog->id);
    ASSERT_EQ(run_tool(app_->display(), {"xdotool", "windowfocus", "--sync", id}), 0);
    ASSERT_EQ(run_tool(app_->display(), {"xdotool", "key", "Escape"}), 0);
    ASSERT_TRUE(wait_until([&] { return !native_dialog(app_->display()); }));
  }

  void shot(const std::string& name) { screenshot_page_at_rest(*app_, kShots / (name + ".png")); }

  fakes::FakeDeepseek deepseek_;
  fakes::FakeSub2Api sub2api_;
  std::unique_ptr<AppSession> app_;
};

// The native dialogs as a desktop user meets them: the message box carries a title, a file dialog
// opens in the documents folder and then in the folder of the last file chosen (never the
// program's working folder), and GTK reports nothing amiss on the way.
TEST_F(ConfigTransfer, NativeDialogsHaveTitlesAndStartInTheUsersFolders) {
  const fs::path logs = kOut / "native-dialogs";
  fs::remove_all(logs);
  fs::create_directories(logs);
  const fs::path other = logs / "elsewhere";
  fs::create_directories(other);
  fs::path documents;
  AppSession::Options options;
  options.log_dir = logs;
  options.prepare = [&](const TempHome& home) {
    documents = home.root() / "文档";
    fs::create_directories(documents);
    fs::create_directories(home.root() / "config");
    std::ofstream(home.root() / "config" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"" << documents.string() << "\"\n";
  };
  ASSERT_NO_FATAL_FAILURE(start_app(options));
  ASSERT_TRUE(invoke("add_station", {{"station", {{"id", ""}, {"name", "深度求索"}, {"baseUrl", deepseek_.platform.origin()},
                                                   {"stationType", "deepseek"}, {"cookie", kDeepseekKey},
                                                   {"newApiUser", ""}, {"loginUsername", ""}, {"loginPassword", ""},
                                                   {"enabled", true}, {"refreshIntervalSec", 180},
                                                   {"lowBalanceThreshold", 5}, {"changeThreshold", 2},
                                                   {"createdAt", 0}, {"updatedAt", 0}, {"authMode", "manual"}}}})
                  .contains("ok"));
  ASSERT_NO_FATAL_FAILURE(open_settings());

  // Each export: a file name alone lands in the folder the dialog opened in.
  auto export_to = [&](const fs::path& typed) {
    ASSERT_EQ(wait("return __t.button('导出配置') && !__t.button('导出配置').disabled;"), true);
    js("__t.press('导出配置');");
    ASSERT_TRUE(dialog_shows("确认操作"));
    js("__t.press('继续导出');");
    answer_key("设置导出 key", kTransferKey, "下一步");
    answer_key("确认导出 key", kTransferKey, "确认");
    ASSERT_NO_FATAL_FAILURE(choose_file("导出 Quibrelle 配置", typed, false));
    // The message that ends the export is titled.
    std::optional<X11Window> message;
    ASSERT_TRUE(wait_until([&] { return (message = native_dialog(app_->display())).has_value(); }));
    EXPECT_FALSE(message->title.empty());
    app_->screenshot(kShots / "message-box.png");
    ASSERT_NO_FATAL_FAILURE(dismiss_message());
  };
  ASSERT_NO_FATAL_FAILURE(export_to("first.json"));
  EXPECT_TRUE(fs::exists(documents / "first.json")) << "the first dialog opens in the documents folder";
  ASSERT_NO_FATAL_FAILURE(export_to(other / "second.json"));
  ASSERT_TRUE(fs::exists(other / "second.json"));
  ASSERT_NO_FATAL_FAILURE(export_to("third.json"));
  EXPECT_TRUE(fs::exists(other / "third.json")) << "the next dialog opens where the last file was chosen";

  const std::string log = read_file(logs / "app.log");
  EXPECT_EQ(log.find("-CRITICAL"), std::string::npos) << log;
}

TEST_F(ConfigTransfer, AnExportWrittenThroughTheSaveDialogImportsIntoAFreshDataFolder) {
  const fs::path folder = kOut / "config-transfer";
  fs::remove_all(folder);
  fs::create_directories(folder);
  const fs::path file = folder / "exported.json";

  // First app: two stations with their credentials, then the export.
  ASSERT_NO_FATAL_FAILURE(start_app());
  const Json common = {{"id", ""}, {"name", ""}, {"newApiUser", ""}, {"loginUsername", ""}, {"loginPassword", ""},
                       {"enabled", true}, {"refreshIntervalSec", 180}, {"lowBalanceThreshold", 5},
                       {"changeThreshold", 2}, {"createdAt", 0}, {"updatedAt", 0}, {"authMode", "manual"}};
  Json deepseek = common;
  deepseek.update({{"name", "深度求索"}, {"baseUrl", deepseek_.platform.origin()}, {"stationType", "deepseek"}, {"cookie", kDeepseekKey}});
  Json sub2api = common;
  sub2api.update({{"name", "中转站"}, {"baseUrl", sub2api_.origin()}, {"stationType", "sub2api"}, {"cookie", sub2api_.token_for("bob@example.com")}});
  for (const auto& station : {deepseek, sub2api}) {
    auto added = invoke("add_station", {{"station", station}});
    ASSERT_TRUE(added.contains("ok")) << added.dump();
  }
  auto settings = app_data()["settings"];
  settings["opacity"] = 0.6;
  settings["refreshConcurrency"] = 4;
  ASSERT_TRUE(invoke("save_settings", {{"settings", settings}}).contains("ok"));
  ASSERT_TRUE(invoke("refresh_all").contains("ok"));
  const Json exported = app_data();
  ASSERT_EQ(exported["stations"].size(), 2u);

  ASSERT_NO_FATAL_FAILURE(open_settings());
  ASSERT_EQ(wait("return __t.button('导出配置') && !__t.button('导出配置').disabled;"), true);
  js("__t.press('导出配置');");
  ASSERT_TRUE(dialog_shows("确认操作"));
  shot("01-export-confirm");
  js("__t.press('继续导出');");
  ASSERT_TRUE(dialog_shows("设置导出 key"));
  app_->type_into(".config-transfer-dialog input", "qa1");
  ASSERT_EQ(wait("return __t.q('.config-transfer-dialog .key-cell:nth-child(4)').className.includes('border-amber-400');"), true);
  shot("02-key-dialog-typing");
  js("__t.press('下一步');");
  ASSERT_EQ(wait("return __t.q('.config-transfer-dialog .key-error')?.textContent ?? null;"), "请输入 6 位英文数字密钥。");
  shot("03-key-dialog-error");
  answer_key("设置导出 key", kTransferKey, "下一步");
  answer_key("确认导出 key", kTransferKey, "确认");

  ASSERT_NO_FATAL_FAILURE(choose_file("导出 Quibrelle 配置", file, false));
  ASSERT_NO_FATAL_FAILURE(dismiss_message());
  ASSERT_EQ(wait("return __t.button('导出配置') ? true : null;"), true) << "the export ends";

  const std::string text = read_file(file);
  ASSERT_FALSE(text.empty());
  EXPECT_TRUE(text.starts_with("{\n  \"schemaVersion\": 2,\n  \"app\": \"Quibrelle\",\n  \"exportedAt\": \"")) << text;
  EXPECT_TRUE(text.ends_with("\"\n}\n"));
  std::size_t at = 0;
  for (auto key : {"\"warning\": ", "\"salt\": ", "\"iv\": ", "\"ciphertext\": "}) {
    auto found = text.find(std::string("\n  ") + key, at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }
  // The credentials and the key are nowhere in the clear.
  for (const std::string& secret : {std::string(kDeepseekKey), sub2api_.token_for("bob@example.com"), std::string("QA12WS")}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }

  // Second app, a fresh data folder: the import brings back the same stations and settings.
  ASSERT_NO_FATAL_FAILURE(start_app());
  ASSERT_TRUE(app_data()["stations"].empty());
  ASSERT_NO_FATAL_FAILURE(open_settings());
  js("__t.press('导入配置');");
  ASSERT_TRUE(dialog_shows("确认操作"));
  js("__t.press('继续导入');");
  ASSERT_NO_FATAL_FAILURE(choose_file("导入 Quibrelle 配置", file, true));
  ASSERT_TRUE(dialog_shows("输入导入 key"));
  shot("04-import-key");
  answer_key("输入导入 key", kTransferKey, "开始解密");
  ASSERT_NO_FATAL_FAILURE(dismiss_message());

  // Every refresh stamps the stations' change time; all else is as exported.
  const auto unstamped = [](Json stations) {
    for (auto& station : stations) station.erase("updatedAt");
    return stations;
  };
  const Json imported = app_data();
  EXPECT_EQ(unstamped(imported["stations"]), unstamped(exported["stations"]));
  EXPECT_EQ(imported["settings"], exported["settings"]);
  EXPECT_EQ(imported["localStationReviews"], exported["localStationReviews"]);
  // The import's refresh reached both sites with the imported credentials.
  EXPECT_EQ(imported["snapshots"].size(), 2u);
  for (const auto& snapshot : imported["snapshots"]) EXPECT_EQ(snapshot["status"], "success") << snapshot.dump();
  // The page is back on the overview, showing the imported stations.
  EXPECT_EQ(wait("return document.querySelectorAll('.station-grid [data-station-id]').length === 2 || null;"), true);
}

}  // namespace
}  // namespace quibrelle::gui
