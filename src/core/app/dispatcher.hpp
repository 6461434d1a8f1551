#pragma once
// The command dispatcher: the one door through which the pages reach the core.
//
// The shell hands over a command name, the JSON arguments and the label of the calling window
// (which the shell takes from the native view the message arrived on, never from the page). The
// dispatcher checks the caller's permission, looks the name up in its table and runs the command
// on a thread of its own, so a slow command never holds up another one or the GTK main thread.
// The reply callback runs on that thread; the shell moves it back to its main thread.
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/json.hpp"
#include "core/base/result.hpp"

namespace quibrelle {

// The six windows of the interface, in the order they are created.
inline constexpr std::array<std::string_view, 6> kAppWindowLabels = {
    "widget", "main", "update", "security-notice", "force-reminder", "low-balance-alert"};

// Station console windows are labelled "console-" followed by the station id.
inline constexpr std::string_view kConsoleLabelPrefix = "console-";

bool is_app_window_label(std::string_view label);
bool is_console_label(std::string_view label);

// Who may call which of the program's own commands: the six interface windows every command, a
// console window only `confirm_open_external_url`, anyone else nothing. The error is the refusal.
Status check_command_permission(std::string_view label, std::string_view command);

// What a command body learns about its call besides the arguments.
struct CallContext {
  std::string label;  // the calling window
};

// A command body: the argument object in, a JSON value (null for "nothing") or an error text out.
using CommandHandler = std::function<Result<Json>(const Json& args, const CallContext& context)>;

// A command body that writes its answer as JSON text itself: compact, every character outside
// ASCII written as a \u escape (as the pages' bridge sends it). Commands that answer with the whole
// document use it, so a long balance history goes to text without becoming a JSON value first.
using TextCommandHandler = std::function<Result<std::string>(const Json& args, const CallContext& context)>;

class Dispatcher {
 public:
  using Reply = std::function<void(Result<Json>)>;
  using TextReply = std::function<void(Result<std::string>)>;

  Dispatcher();
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Registers (or replaces) a command. Names are matched exactly, case and blanks included.
  // An `in_order` command replaces a whole part of the data with what its caller sends (the
  // settings, the station order): its calls run one after another in the order they arrived, so
  // the last change a page sent is the one that stays.
  void add(std::string name, CommandHandler handler, bool in_order = false);
  void add_text(std::string name, TextCommandHandler handler, bool in_order = false);
  bool contains(std::string_view name) const;

  // Refusals (unknown name, caller not allowed, arguments not an object) are answered at once on
  // the calling thread; otherwise the body runs on a new thread (an in-order command on the one
  // thread that runs such calls in turn), which then calls `reply` exactly once. A body that throws is answered with an error text instead of ending the program.
  void dispatch(std::string name, Json args, CallContext context, Reply reply);
  // The same with the answer as the text a TextCommandHandler writes, whichever kind the command is.
  void dispatch_text(std::string name, Json args, CallContext context, TextReply reply);

  // Runs a command on the calling thread with the same checks; for tests and internal callers.
  Result<Json> call(std::string_view name, const Json& args, const CallContext& context) const;

  // Blocks until every command started so far has replied.
  void wait_idle() const;

 private:
  struct Shared;
  struct Entry;
  using Runner = std::function<void(const Entry&, const std::string& name, const Json& args, const CallContext&)>;
  void launch(std::string name, Json args, CallContext context, Runner run, std::function<void(std::string)> refuse);

  std::shared_ptr<Shared> shared_;
};

// Fills the dispatcher with the program's commands.
void register_commands(Dispatcher& dispatcher);

}  // namespace quibrelle
