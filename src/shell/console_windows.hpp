#pragma once
// Station console windows: framed native windows whose web views show a station's own site.
//
// They never share anything with the six app views: the consoles have a web context of their own
// (so their own web processes) with a persistent website data store in its own folder under the
// data directory, and each console view has its own user content manager holding one start-up
// script and one message handler, through which the dispatcher lets it call only
// `confirm_open_external_url`. Events never reach them.
//
// Besides the page's guard script, a native check keeps each console on its station's origin: a
// top-level navigation elsewhere that was not started by a form post (or a history step or reload)
// is stopped and handed to the confirmation, as is every request for a new window. The stopped
// page stays as it was. A pop-up to another origin, which the guard turns into a change of the
// page's location, is stopped too: this engine does not let the guard replace the location's
// operations, so the check sees a plain scripted location change and cannot tell the two apart.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "core/app/commands_shell.hpp"
#include "core/console/console.hpp"
#include "shell/shell.hpp"

namespace quibrelle::shell {

// Test builds only, from the environment: QUIBRELLE_TEST_CONSOLE_LOG names a file that receives one
// JSON line per confirmation shown ({"dialog": label, "title", "message"}) and per address handed
// to the browser ({"open": url}; nothing is launched then); QUIBRELLE_TEST_CONSOLE_ANSWER ("ok" or
// "cancel") answers each confirmation as soon as it is shown.
struct ConsoleTestHooks {
  std::filesystem::path log;
  std::string answer;
  static ConsoleTestHooks from_environment();
  bool active() const { return !log.empty(); }
};

class ConsoleWindows final : public console::ConsoleHost {
 public:
  ConsoleWindows(Shell& shell, std::filesystem::path data_dir, std::shared_ptr<shell_commands::Opener> opener,
                 ConsoleTestHooks hooks = {});
  ~ConsoleWindows() override;

  void close_console(const std::string& label) override;
  Status create_console(const console::ConsoleWindowRequest& request) override;
  Result<bool> confirm(const std::string& label, const console::ConfirmDialog& dialog) override;
  Status open_url(const std::string& url) override;

  // The console's website data folder (created 0700 with the first console).
  std::filesystem::path data_folder() const { return data_dir_ / "console-webkit"; }

  struct Console;

 private:
  WebKitWebContext* context();  // main thread
  void record(const Json& line);

  Shell& shell_;
  std::filesystem::path data_dir_;
  std::shared_ptr<shell_commands::Opener> opener_;
  ConsoleTestHooks hooks_;
  WebKitWebContext* context_ = nullptr;
  WebKitSettings* settings_ = nullptr;
  std::map<std::string, std::unique_ptr<Console>> consoles_;  // main thread only
};

}  // namespace quibrelle::shell
