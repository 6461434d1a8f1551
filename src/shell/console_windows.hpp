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
// navigation of the page elsewhere is decided before its request leaves, and unless a form post, a
// history step or a reload started it, or a script started it within 1,000 ms after a form post or
// a pop-up to another origin, no request is sent and its address goes to the confirmation. The
// page stays as it was. The server's redirects of a load that was let through are followed
// wherever they lead, and frames navigate freely. A pop-up (the engine's new-window request of a
// script) opens inside the console itself; a link the person clicked that asks for a new window
// goes to the confirmation.
//
// At a navigation's policy decision this engine does not say which frame it is for, so the
// decision waits until the view's web process holds the verdict on it; there the console's
// extension (console_extension/, loaded from beside the binary) sends a frame's document and holds
// back the page's own one that must be asked about, and hands its address back for the question.
// Should a page's own document from such an address still be answered (its load went where the
// verdict never reached), it is not shown, and asked about.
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
// to the browser ({"open": url}; nothing is launched then), and per console closed for good
// ({"closed": label, "endpoints": console bridge endpoints left, "names": registered names left});
// QUIBRELLE_TEST_CONSOLE_ANSWER ("ok" or "cancel") answers each confirmation as soon as it is shown.
struct ConsoleTestHooks {
  std::filesystem::path log;
  std::string answer;
  static ConsoleTestHooks from_environment();
  bool active() const { return !log.empty(); }
};

class ConsoleWindows final : public console::ConsoleHost {
 public:
  // `registry` forgets a console's name once its window is closed for good.
  ConsoleWindows(Shell& shell, std::filesystem::path data_dir, std::shared_ptr<shell_commands::Opener> opener,
                 std::shared_ptr<console::ConsoleRegistry> registry, ConsoleTestHooks hooks = {});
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
  void closed(Console* console);  // main thread, from the window's "destroy"

  Shell& shell_;
  std::filesystem::path data_dir_;
  std::shared_ptr<shell_commands::Opener> opener_;
  std::shared_ptr<console::ConsoleRegistry> registry_;
  ConsoleTestHooks hooks_;
  WebKitWebContext* context_ = nullptr;
  WebKitSettings* settings_ = nullptr;
  std::map<std::string, std::unique_ptr<Console>> consoles_;  // main thread only
};

}  // namespace quibrelle::shell
