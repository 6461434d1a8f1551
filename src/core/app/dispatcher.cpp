/*
 * Looks up named commands, checks the calling window and runs the handlers, either on the caller's
 * thread through call or on detached threads through dispatch and dispatch_text. Both asynchronous
 * forms meet in launch, which admits the call, counts it as running and gives it its own thread or
 * a place in the single in-order lane. A handler produces either a JSON value or JSON text, and
 * run_value and run_text convert when the caller wants the other form. The table, lane and counter
 * live in a shared block that the threads co-own, each under its own mutex. Registering a name
 * must precede calling it.
 */
#include "core/app/dispatcher.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "core/store/device_id.hpp"

namespace quibrelle {

bool is_app_window_label(std::string_view label) {
  return std::find(kAppWindowLabels.begin(), kAppWindowLabels.end(), label) != kAppWindowLabels.end();
}

// The label must be longer than the prefix: the bare prefix names no console and is refused.
bool is_console_label(std::string_view label) {
  return label.size() > kConsoleLabelPrefix.size() && label.starts_with(kConsoleLabelPrefix);
}

// App windows pass for every name, console windows for one command only, and any other label is
// refused.
Status check_command_permission(std::string_view label, std::string_view command) {
  if (is_app_window_label(label)) return {};
  if (is_console_label(label) && command == "confirm_open_external_url") return {};
  return fail("command " + std::string(command) + " not allowed for window " + std::string(label));
}

// One of the two handlers is set.
struct Dispatcher::Entry {
  CommandHandler handler;
  TextCommandHandler text;
  // When true, calls of this command queue behind earlier calls of all in-order commands, not just
  // those of the same name; other commands run beside them.
  bool in_order = false;
};

// Held by shared_ptr so that a detached thread can finish its work and update the counter after
// the Dispatcher itself is gone.
struct Dispatcher::Shared {
  mutable std::shared_mutex table_mutex;
  // The transparent comparison lets find() take a string_view without building a string for each
  // lookup.
  std::map<std::string, Dispatcher::Entry, std::less<>> table;

  // Calls of in-order commands waiting for their turn, and whether a thread is running them.
  std::mutex lane_mutex;
  std::deque<std::function<void()>> lane;
  bool lane_running = false;

  mutable std::mutex running_mutex;
  mutable std::condition_variable idle;
  // Counts launched calls from admission until their reply has returned, including those still
  // queued in the lane; calls made through call() are not counted.
  int running = 0;

  // Looks up and checks a call; the handler is copied so the table may change meanwhile.
  Result<Dispatcher::Entry> admit(std::string_view name, const Json& args, const CallContext& context) const {
    Dispatcher::Entry handler;
    {
      std::shared_lock lock(table_mutex);
      auto it = table.find(name);
      if (it == table.end()) return fail("command " + std::string(name) + " not found");
      handler = it->second;
    }
    // The name is looked up first, so an unregistered command is reported as not found even to a
    // window that would not be allowed to call it.
    if (auto allowed = check_command_permission(context.label, name); !allowed) return fail(allowed.error());
    // Arrays, strings and numbers are refused; null stands for a call without arguments and is
    // replaced by an empty object when the handler runs.
    if (!args.is_object() && !args.is_null()) {
      return fail("invalid args for command " + std::string(name) + ": expected an object");
    }
    return handler;
  }
};

namespace {

// Turns an exception from a handler into an error result; on a detached thread an escaping
// exception would end the whole program.
template <class Handler>
auto run_guarded(const Handler& handler, std::string_view name, const Json& args, const CallContext& context)
    -> decltype(handler(args, context)) {
  static const Json kNoArgs = Json::object();
  try {
    return handler(args.is_null() ? kNoArgs : args, context);
  } catch (const std::exception& e) {
    return fail("command " + std::string(name) + " failed: " + e.what());
  } catch (...) {
    return fail("command " + std::string(name) + " failed");
  }
}

}  // namespace

Dispatcher::Dispatcher() : shared_(std::make_shared<Shared>()) {}

// Does not wait for running commands. An owner whose handlers use objects about to be destroyed
// has to call wait_idle first.
Dispatcher::~Dispatcher() = default;

void Dispatcher::add(std::string name, CommandHandler handler, bool in_order) {
  std::unique_lock lock(shared_->table_mutex);
  // Registering a name again replaces its handler; calls already admitted go on with the copy they
  // took.
  shared_->table.insert_or_assign(std::move(name), Entry{std::move(handler), {}, in_order});
}

void Dispatcher::add_text(std::string name, TextCommandHandler handler, bool in_order) {
  std::unique_lock lock(shared_->table_mutex);
  shared_->table.insert_or_assign(std::move(name), Entry{{}, std::move(handler), in_order});
}

namespace {

Result<Json> run_value(const CommandHandler& handler, const TextCommandHandler& text, const std::string& name,
                       const Json& args, const CallContext& context) {
  if (handler) return run_guarded(handler, name, args, context);
  auto written = run_guarded(text, name, args, context);
  if (!written) return fail(written.error());
  // Parsing happens outside run_guarded, so text that is not valid JSON needs its own catch to
  // become an error of this command.
  try {
    return Json::parse(*written);
  } catch (const std::exception& e) {
    return fail("command " + name + " failed: " + e.what());
  }
}

Result<std::string> run_text(const CommandHandler& handler, const TextCommandHandler& text, const std::string& name,
                             const Json& args, const CallContext& context) {
  // A text handler's output goes out exactly as written, without being parsed or checked, which
  // spares large answers a round trip through Json.
  if (text) return run_guarded(text, name, args, context);
  auto value = run_guarded(handler, name, args, context);
  if (!value) return fail(value.error());
  return value->dump(-1, ' ', true, Json::error_handler_t::replace);
}

}  // namespace

bool Dispatcher::contains(std::string_view name) const {
  std::shared_lock lock(shared_->table_mutex);
  return shared_->table.find(name) != shared_->table.end();
}

void Dispatcher::dispatch(std::string name, Json args, CallContext context, Reply reply) {
  launch(
      std::move(name), std::move(args), std::move(context),
      [reply](const Entry& entry, const std::string& name, const Json& args, const CallContext& context) {
        reply(run_value(entry.handler, entry.text, name, args, context));
      },
      [reply](std::string error) { reply(fail(std::move(error))); });
}

void Dispatcher::dispatch_text(std::string name, Json args, CallContext context, TextReply reply) {
  launch(
      std::move(name), std::move(args), std::move(context),
      [reply](const Entry& entry, const std::string& name, const Json& args, const CallContext& context) {
        reply(run_text(entry.handler, entry.text, name, args, context));
      },
      [reply](std::string error) { reply(fail(std::move(error))); });
}

void Dispatcher::launch(std::string name, Json args, CallContext context, Runner run,
                        std::function<void(std::string)> refuse) {
  auto handler = shared_->admit(name, args, context);
  // A refusal is answered on the calling thread before launch returns, so a reply callback must be
  // ready to run at once.
  if (!handler) {
    refuse(handler.error());
    return;
  }
  {
    std::lock_guard lock(shared_->running_mutex);
    // Counted before any thread starts, so a wait_idle that follows a dispatch cannot miss the
    // call.
    ++shared_->running;
  }
  // The thread owns everything it uses (and a share of the dispatcher's state), so it may outlive
  // the call that started it; it is detached because nothing waits for a command but its reply.
  auto shared = shared_;
  const bool in_order = handler->in_order;
  // The name is copied while the other values are moved, because the failure branch below still
  // needs it for its message.
  auto body = [shared, entry = std::move(*handler), name, args = std::move(args), context = std::move(context),
               run = std::move(run)]() mutable {
    run(entry, name, args, context);
    // The count drops only after the reply has run, so wait_idle returning means the replies are
    // done as well.
    std::lock_guard lock(shared->running_mutex);
    if (--shared->running == 0) shared->idle.notify_all();
  };
  try {
    if (in_order) {
      // Held until lane_running is set below. The new thread's first step takes the same mutex, so
      // it cannot find the lane empty and clear the flag before it has been set.
      std::lock_guard lock(shared_->lane_mutex);
      shared_->lane.push_back(std::move(body));
      if (shared_->lane_running) return;
      // The lane's thread takes the calls in the order they were queued and ends when none is left.
      std::thread([shared] {
        for (;;) {
          std::function<void()> next;
          {
            std::lock_guard lock(shared->lane_mutex);
            if (shared->lane.empty()) {
              shared->lane_running = false;
              return;
            }
            next = std::move(shared->lane.front());
            shared->lane.pop_front();
          }
          // Runs with the lane mutex released, so further calls can be queued while this one
          // works.
          next();
        }
      }).detach();
      shared_->lane_running = true;
      return;
    }
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    // Only a call that failed to start its thread gets here, so its queue entry and its count are
    // taken back before the refusal is sent.
    if (in_order) {
      // No thread took the lane: the call queued last is this one, answered here instead.
      std::lock_guard lock(shared_->lane_mutex);
      if (!shared_->lane_running && !shared_->lane.empty()) shared_->lane.pop_back();
    }
    {
      std::lock_guard lock(shared_->running_mutex);
      if (--shared_->running == 0) shared_->idle.notify_all();
    }
    refuse("command " + name + " could not start: " + e.what());
  }
}

// Runs the handler on the calling thread and returns its result directly. An in-order command
// called this way does not wait for its turn in the lane.
Result<Json> Dispatcher::call(std::string_view name, const Json& args, const CallContext& context) const {
  auto handler = shared_->admit(name, args, context);
  if (!handler) return fail(handler.error());
  return run_value(handler->handler, handler->text, std::string(name), args, context);
}

// Must not be called from inside a dispatched command: that command is itself counted, so the wait
// would never end.
void Dispatcher::wait_idle() const {
  std::unique_lock lock(shared_->running_mutex);
  shared_->idle.wait(lock, [&] { return shared_->running == 0; });
}

}  // namespace quibrelle

namespace quibrelle {
namespace {

// The machine identifier handed to the pages (the one also sent to the vendor service).
Result<Json> get_machine_uuid(const Json&, const CallContext&) {
  auto id = vendor_machine_id();
  if (!id) return fail(id.error());
  return Json(*id);
}

struct CommandEntry {
  std::string_view name;
  Result<Json> (*handler)(const Json& args, const CallContext& context);
};

// The command table: name → body.
constexpr CommandEntry kCommands[] = {
    {"get_machine_uuid", &get_machine_uuid},
};

}  // namespace

void register_commands(Dispatcher& dispatcher) {
  // Adds to the same table as any other registration, so a handler registered later under one of
  // these names takes its place.
  for (const auto& entry : kCommands) dispatcher.add(std::string(entry.name), entry.handler);
}

}  // namespace quibrelle
