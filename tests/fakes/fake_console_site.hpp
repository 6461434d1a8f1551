#pragma once
// The web console pages of a loopback station site, for tests of the app's console windows. Those
// views live in a web context of their own, which the test's WebDriver session cannot reach, so the
// pages drive themselves: every page reports what it sees (its address, its cookies, its local and
// session storage, whether it has the app's bridge, the app events it received) to the site, then
// asks the site for its next step and does it (click a link, set its location, post a form, call
// a command, report again). The test reads the reports and hands out the steps.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.hpp"
#include "fakes/fake_server.hpp"

namespace quibrelle::fakes {

class ConsoleSite {
 public:
  // Serves the console page (GET and POST) at each of `paths` on `server`, plus the report and
  // step addresses under "/__console/".
  ConsoleSite(FakeServer& server, const std::vector<std::string>& paths);
  ~ConsoleSite();
  ConsoleSite(const ConsoleSite&) = delete;
  ConsoleSite& operator=(const ConsoleSite&) = delete;

  // Every report so far, oldest first. Each holds "page" (the page's own id), "href", "cookie",
  // "local", "session", "bridge", "events" and whatever the step that led to it added.
  std::vector<Json> reports() const;
  // The first report from the `from`-th on that `match` accepts, waiting for it up to `timeout`.
  std::optional<Json> wait_for_report(const std::function<bool(const Json&)>& match, std::size_t from = 0,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // Hands the page `page` its next step, e.g. {"kind": "click", "href": "...", "target": "_blank"},
  // {"kind": "location", "url": "..."}, {"kind": "form", "action": "..."}, {"kind": "open", "url": "..."},
  // {"kind": "form-then-location", "action": "...", "url": "..."} (a post, then a scripted change in the
  // next task), {"kind": "location-with-frames", "url": "...", "frame": "..."} (a scripted change, then
  // frames on `frame` added while it starts), {"kind": "frame", "url": "..."} (a frame added to the
  // page), {"kind": "invoke", "cmd": "...", "args": {...}} or
  // {"kind": "report"}.
  void act(const std::string& page, Json step);

 private:
  struct State {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<Json> reports;
    std::map<std::string, std::vector<Json>> steps;  // by page, in order; never taken back
    bool closed = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace quibrelle::fakes
