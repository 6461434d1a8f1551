/*
 * Binds each "plugin:" command name to a small body that reads its JSON arguments, calls a native
 * service through ShellServices and turns the outcome into JSON. A call arrives from the
 * dispatcher, passes the window permission check in the registered wrapper, and only then reaches
 * its body. The bodies share one piece of state, the file scope: a path picked in the open or save
 * dialog is added to it, and the two file commands consult it before touching the disk. A page
 * therefore normally runs a dialog first and passes the returned path on to a file command.
 */
#include "core/app/commands_shell.hpp"

#include <fstream>
#include <functional>
#include <utility>

#include "build_config.hpp"
#include "core/base/json.hpp"

namespace quibrelle::shell_commands {
namespace {

using Services = std::shared_ptr<const ShellServices>;

std::string invalid(std::string_view command, std::string_view key) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`";
}

// Optional arguments are read leniently: a missing key and a value of another type both yield the
// fallback, so a numeric title is treated as no title and raises no error.
std::string text_or(const Json& args, const char* key, std::string fallback = {}) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::move(fallback);
}

// The strict counterpart of text_or: a missing, null or non-string value is an error naming the
// key. An empty string passes, so a body that needs more than that must check it itself.
Result<std::string> required_text(const Json& args, std::string_view command, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return fail(invalid(command, key));
  return it->get<std::string>();
}

// A size given as {"width","height"} or as {"size": {...}}; a null size means "no limit".
Result<std::optional<std::pair<int, int>>> size_arg(const Json& args, std::string_view command) {
  // Without a "size" key the arguments themselves are searched for width and height, so both
  // accepted shapes go through the same checks below.
  const Json* source = &args;
  if (auto it = args.find("size"); it != args.end()) {
    if (it->is_null()) return std::optional<std::pair<int, int>>();
    source = &*it;
  }
  if (!source->is_object()) return fail(invalid(command, "size"));
  auto width = source->find("width");
  auto height = source->find("height");
  if (width == source->end() || height == source->end() || !width->is_number() || !height->is_number()) {
    return fail(invalid(command, "size"));
  }
  double w = width->get<double>(), h = height->get<double>();
  // Written as a negated conjunction so that NaN, for which every comparison is false, is refused
  // too. The range check must precede the casts, because converting a double that does not fit an
  // int is undefined. Fractions are cut off: 800.9 by 600 gives 800 by 600.
  if (!(w >= 0 && w <= 16384 && h >= 0 && h <= 16384)) return fail(invalid(command, "size"));
  return std::optional<std::pair<int, int>>(std::pair(static_cast<int>(w), static_cast<int>(h)));
}

// Never fails: a malformed filter entry is skipped and non-string extensions are dropped, so the
// dialog still opens with whatever was usable. A filter left with no extensions is kept.
FileDialog file_dialog_arg(const Json& args) {
  FileDialog dialog;
  dialog.title = text_or(args, "title");
  dialog.default_path = text_or(args, "defaultPath");
  if (auto filters = args.find("filters"); filters != args.end() && filters->is_array()) {
    for (const auto& f : *filters) {
      if (!f.is_object()) continue;
      FileFilter filter{text_or(f, "name"), {}};
      if (auto ext = f.find("extensions"); ext != f.end() && ext->is_array()) {
        for (const auto& e : *ext) {
          if (e.is_string()) filter.extensions.push_back(e.get<std::string>());
        }
      }
      dialog.filters.push_back(std::move(filter));
    }
  }
  return dialog;
}

Result<Json> read_text_file(const ShellServices& s, const Json& args) {
  auto path = required_text(args, "plugin:fs|read_text_file", "path");
  if (!path) return fail(path.error());
  // The scope is consulted before the file is opened, so a refused path gives the same answer
  // whether or not the file exists.
  if (!s.file_scope->allows(*path)) return fail("没有访问该文件的权限：" + *path);
  std::ifstream in(*path, std::ios::binary);
  if (!in) return fail("无法打开文件：" + *path);
  std::string text;
  char buffer[65536];
  // The last block usually fills only part of the buffer, which makes read() report failure
  // although bytes arrived; gcount() keeps that tail. A file of 70000 bytes gives 65536, then
  // 4464, then 0, which ends the loop.
  while (in.read(buffer, sizeof(buffer)) || in.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
    // Checked after each block, so memory use passes the limit by at most one block; a file of
    // exactly the limit is accepted.
    if (text.size() > kMaxTextFileBytes) return fail("文件过大：" + *path);
  }
  // Reaching the end sets the end and fail bits in normal use, so only bad() tells a real read
  // error from a finished file.
  if (in.bad()) return fail("无法读取文件：" + *path);
  // Decoded as a text editor would: a leading byte-order mark goes, broken sequences become U+FFFD.
  std::string_view bytes = text;
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  return Json(replace_invalid_utf8(bytes));
}

Result<Json> write_text_file(const ShellServices& s, const Json& args) {
  auto path = required_text(args, "plugin:fs|write_text_file", "path");
  if (!path) return fail(path.error());
  auto contents = args.find("contents");
  // "data" is looked up only when "contents" is absent; a "contents" of the wrong type is refused
  // even if "data" would do.
  if (contents == args.end()) contents = args.find("data");
  if (contents == args.end() || !contents->is_string()) return fail(invalid("plugin:fs|write_text_file", "contents"));
  if (!s.file_scope->allows(*path)) return fail("没有访问该文件的权限：" + *path);
  const std::string& text = contents->get_ref<const std::string&>();
  // Opening truncates the file at once, which is why the arguments and the scope are checked
  // above: a refused call leaves existing content untouched.
  std::ofstream out(*path, std::ios::binary | std::ios::trunc);
  if (!out) return fail("无法打开文件：" + *path);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes the stream's buffer, so a write error may show up only here; the stream is
  // tested after the close for that reason.
  out.close();
  if (!out) return fail("无法写入文件：" + *path);
  return Json(nullptr);
}

// Adapts a service call that yields no value: success becomes JSON null, and an error is passed on
// unchanged.
Result<Json> nothing(const Status& status) {
  if (!status) return fail(status.error());
  return Json(nullptr);
}

// Shared ending of the open and save dialogs, with three outcomes: an error is passed on, a
// cancelled dialog becomes null and grants nothing, and a picked path is granted and returned.
Result<Json> picked(const ShellServices& s, Result<std::optional<std::string>> path) {
  if (!path) return fail(path.error());
  if (!*path) return Json(nullptr);
  // What the user picked becomes readable and writable for the file commands until the program ends.
  s.file_scope->allow(**path);
  return Json(**path);
}

using Body = std::function<Result<Json>(const ShellServices&, const Json&, const CallContext&)>;

}  // namespace

void register_shell_commands(Dispatcher& dispatcher, std::shared_ptr<const ShellServices> services) {
  // Window and dialog bodies take their target from the call's own label and not from an argument,
  // so a page cannot name another window to act on.
  const std::pair<const char*, Body> table[] = {
      {"plugin:window|start_dragging",
       [](const ShellServices& s, const Json&, const CallContext& c) { return nothing(s.windows->start_dragging(c.label)); }},
      {"plugin:window|minimize",
       [](const ShellServices& s, const Json&, const CallContext& c) { return nothing(s.windows->minimize(c.label)); }},
      {"plugin:window|set_size",
       [](const ShellServices& s, const Json& a, const CallContext& c) -> Result<Json> {
         auto size = size_arg(a, "plugin:window|set_size");
         if (!size) return fail(size.error());
         // An explicit null size means "no limit", which has no meaning for the current size, so
         // it is refused here while the minimum and maximum commands pass it on.
         if (!*size) return fail(invalid("plugin:window|set_size", "size"));
         return nothing(s.windows->set_size(c.label, (*size)->first, (*size)->second));
       }},
      {"plugin:window|set_min_size",
       [](const ShellServices& s, const Json& a, const CallContext& c) -> Result<Json> {
         auto size = size_arg(a, "plugin:window|set_min_size");
         if (!size) return fail(size.error());
         return nothing(s.windows->set_min_size(c.label, *size));
       }},
      {"plugin:window|set_max_size",
       [](const ShellServices& s, const Json& a, const CallContext& c) -> Result<Json> {
         auto size = size_arg(a, "plugin:window|set_max_size");
         if (!size) return fail(size.error());
         return nothing(s.windows->set_max_size(c.label, *size));
       }},
      {"plugin:dialog|message",
       [](const ShellServices& s, const Json& a, const CallContext& c) -> Result<Json> {
         auto text = required_text(a, "plugin:dialog|message", "message");
         if (!text) return fail(text.error());
         MessageDialog dialog{text_or(a, "title"), *text, text_or(a, "kind", "info"), text_or(a, "okLabel", "确定"),
                              text_or(a, "cancelLabel")};
         auto accepted = s.dialogs->message(c.label, dialog);
         if (!accepted) return fail(accepted.error());
         return Json(*accepted);
       }},
      {"plugin:dialog|open",
       [](const ShellServices& s, const Json& a, const CallContext& c) {
         return picked(s, s.dialogs->open(c.label, file_dialog_arg(a)));
       }},
      {"plugin:dialog|save",
       [](const ShellServices& s, const Json& a, const CallContext& c) {
         return picked(s, s.dialogs->save(c.label, file_dialog_arg(a)));
       }},
      {"plugin:fs|read_text_file",
       [](const ShellServices& s, const Json& a, const CallContext&) { return read_text_file(s, a); }},
      {"plugin:fs|write_text_file",
       [](const ShellServices& s, const Json& a, const CallContext&) { return write_text_file(s, a); }},
      {"plugin:opener|open_url",
       [](const ShellServices& s, const Json& a, const CallContext&) -> Result<Json> {
         auto url = required_text(a, "plugin:opener|open_url", "url");
         if (!url) return fail(url.error());
         // The link rule is applied before the opener is called, so a refused link never reaches
         // the system's handler.
         if (!permissions::opener_url_allowed(*url)) return fail("not allowed to open url " + *url);
         return nothing(s.opener->open_url(*url));
       }},
      {"plugin:app|version",
       [](const ShellServices&, const Json&, const CallContext&) -> Result<Json> {
         return Json(std::string(build::kVersion));
       }},
      // Listening is the page bridge's own business; the calls are accepted and change nothing.
      {"plugin:event|listen", [](const ShellServices&, const Json&, const CallContext&) -> Result<Json> { return Json(nullptr); }},
      {"plugin:event|unlisten",
       [](const ShellServices&, const Json&, const CallContext&) -> Result<Json> { return Json(nullptr); }},
  };
  for (const auto& [name, body] : table) {
    std::string command = name;
    // The table is local to this function, so the handler keeps its own copies of the body and
    // name, and its share of the services keeps them alive as long as it is registered.
    dispatcher.add(command, [services, body, command](const Json& args, const CallContext& call) -> Result<Json> {
      // Shell commands are for the pages of the six app windows only.
      if (!permissions::command_allowed(call.label, command, true)) {
        return fail("command " + command + " not allowed for window " + call.label);
      }
      return body(*services, args, call);
    });
  }
}

}  // namespace quibrelle::shell_commands
