/*
 * Serves a self-driving page and keeps the two queues between it and a test. A loaded page posts a
 * report, which is appended to the shared state, then asks for its next step in a request that is
 * held open until the test adds one with act(). The test learns a page's id from a report and uses
 * it to address that page's steps. One mutex guards the state, and one condition variable wakes
 * both the held requests and a waiting test.
 */
#include "fakes/fake_console_site.hpp"

#include <cstdlib>

namespace quibrelle::fakes {
namespace {

// Every load draws a new id from a random number and the time, so a reload counts as another page
// and starts again at step 0. A "none" answer leaves `done` unchanged and the page asks again at
// once; a failed request is repeated after 200 ms.
constexpr const char* kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Station console</title></head>
<body><p>console</p><form id="form" method="post"><input name="field" value="value"></form>
<script>
(() => {
  const page = Math.random().toString(36).slice(2) + Date.now().toString(36);
  const events = [];
  const bridge = window.__QUIBRELLE__;
  if (bridge) bridge.listen('stations-changed', () => events.push('stations-changed'));
  const entries = (storage) => {
    const out = {};
    for (let i = 0; i < storage.length; i++) out[storage.key(i)] = storage.getItem(storage.key(i));
    return out;
  };
  const report = (extra) => fetch('/__console/report', {
    method: 'POST',
    body: JSON.stringify(Object.assign({
      page, href: location.href, cookie: document.cookie, local: entries(localStorage),
      session: entries(sessionStorage), bridge: !!bridge, events,
    }, extra || {})),
  });
  const link = (href, target) => {
    const a = document.createElement('a');
    a.href = href;
    a.textContent = href;
    if (target) a.target = target;
    document.body.appendChild(a);
    return a;
  };
  const step = (s) => {
    switch (s.kind) {
      case 'click': link(s.href, s.target).click(); return;
      case 'location': location.href = s.url; return;
      case 'assign': location.assign(s.url); return;
      case 'open': report({ opened: window.open(s.url) === null }); return;
      case 'form-then-location': {
        // A payment page: it posts its form to another site, then its script moves on at once.
        const form = document.getElementById('form');
        form.setAttribute('action', s.action);
        form.submit();
        setTimeout(() => { location.href = s.url; }, 0);
        return;
      }
      case 'location-with-frames': {
        // The page leaves while frames of another site start loading in it.
        location.href = s.url;
        for (let i = 0; i < 8; i++) {
          setTimeout(() => {
            const frame = document.createElement('iframe');
            frame.src = s.frame + '?frame=' + i;
            document.body.appendChild(frame);
          }, 0);
        }
        return;
      }
      case 'frame': {
        const frame = document.createElement('iframe');
        frame.src = s.url;
        document.body.appendChild(frame);
        return;
      }
      case 'form': {
        const form = document.getElementById('form');
        form.setAttribute('action', s.action);
        if (s.target) form.target = s.target;
        form.submit();
        return;
      }
      case 'invoke':
        bridge.invoke(s.cmd, s.args || {}).then(
          (ok) => report({ invoked: { ok } }),
          (error) => report({ invoked: { error: String(error) } }));
        return;
      case 'report': report(); return;
      default: return;
    }
  };
  // Steps are numbered per page, and the site hands out step `done` until the page asks past it: a
  // navigation the app stops also aborts this page's own requests, and the page then asks again for
  // the same step, which an aborted request therefore never takes away.
  let done = 0;
  const next = () => fetch('/__console/next?page=' + page + '&done=' + done)
    .then((reply) => reply.json())
    .then((s) => {
      if (s.kind !== 'none') done += 1;
      step(s);
      next();
    }, () => setTimeout(next, 200));
  report().then(next, next);
})();
</script></body></html>
)HTML";

}  // namespace

ConsoleSite::ConsoleSite(FakeServer& server, const std::vector<std::string>& paths) {
  // The same page answers GET and POST, so a form posted to one of the paths also lands on a page
  // that reports and asks for steps.
  auto page = [](const RecordedRequest&) {
    Reply reply;
    reply.body = kPage;
    reply.content_type = "text/html; charset=utf-8";
    return reply;
  };
  for (const auto& path : paths) {
    server.on("GET", path, page);
    server.on("POST", path, page);
  }
  // The handlers stay registered on the server and can be called after the site is gone. Through a
  // weak pointer they notice that and give an empty answer instead of touching freed state.
  std::weak_ptr<State> weak = state_;
  server.on("POST", "/__console/report", [weak](const RecordedRequest& request) {
    auto state = weak.lock();
    if (!state) return Reply::json("{}");
    auto parsed = parse_json(request.body);
    std::lock_guard lock(state->mutex);
    // A body that is not JSON is kept as a string, so a malformed report still shows up in the
    // list.
    state->reports.push_back(parsed ? *parsed : Json(request.body));
    state->changed.notify_all();
    return Reply::json("{}");
  });
  server.on("GET", "/__console/next", [weak](const RecordedRequest& request) {
    auto state = weak.lock();
    if (!state) return Reply::json(R"({"kind":"none"})");
    const std::string page = request.param("page");
    // A missing or unreadable number reads as 0, which asks for the first step.
    const std::size_t done = std::strtoull(request.param("done").c_str(), nullptr, 10);
    std::unique_lock lock(state->mutex);
    // A page whose window went away never asks again; its wait ends with the site or after a while.
    state->changed.wait_for(lock, std::chrono::seconds(20),
                            [&] { return state->closed || state->steps[page].size() > done; });
    // The wait also ends by timeout or closing, so the condition is tested again. With two steps
    // queued, done=1 gives the second one and done=2 waits. Nothing is removed, so asking twice
    // with the same number gives the same step.
    if (state->closed || state->steps[page].size() <= done) return Reply::json(R"({"kind":"none"})");
    return Reply::json(state->steps[page][done].dump());
  });
}

// Wakes the held requests so they answer at once rather than after their 20 seconds. Each of them
// holds its own shared pointer to the state, which therefore lives until the last one has
// returned.
ConsoleSite::~ConsoleSite() {
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
  state_->changed.notify_all();
}

std::vector<Json> ConsoleSite::reports() const {
  std::lock_guard lock(state_->mutex);
  return state_->reports;
}

std::optional<Json> ConsoleSite::wait_for_report(const std::function<bool(const Json&)>& match, std::size_t from,
                                                 std::chrono::milliseconds timeout) const {
  // `match` runs with the mutex held, so it must not call back into this site: reports() or act()
  // would lock the same mutex again.
  std::unique_lock lock(state_->mutex);
  std::optional<Json> found;
  // The condition is tested before the first wait, so a report that is already there returns at
  // once. Reports are only appended, which keeps `from` valid between wake-ups. On timeout `found`
  // stays empty.
  state_->changed.wait_for(lock, timeout, [&] {
    for (std::size_t i = from; i < state_->reports.size(); ++i) {
      if (match(state_->reports[i])) {
        found = state_->reports[i];
        return true;
      }
    }
    return false;
  });
  return found;
}

// The page need not be asking yet: the step stays queued under its id. An id that no page has is
// accepted too, and its steps are simply never fetched.
void ConsoleSite::act(const std::string& page, Json step) {
  std::lock_guard lock(state_->mutex);
  state_->steps[page].push_back(std::move(step));
  state_->changed.notify_all();
}

}  // namespace quibrelle::fakes
