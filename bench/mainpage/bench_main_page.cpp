// The main window's page in a real WebKitGTK view (under its own Xvfb), fed by a dispatcher that
// answers get_app_data with generated data as the app does (a copy of the records written straight
// to text): 10 and 100 stations, each with a snapshot of eight models and a full seven-day history
// of 3,000 points. For each size it prints:
//   - get_app_data through the bridge (native serialisation, transfer, parse in the page) against
//     a plain JSON.parse of the same text in the page (the floor: the reply's JSON as the bridge
//     writes it, non-ASCII escaped; JSON.parse of the UTF-8 text as the data file holds it is
//     printed beside it);
//   - a reload ("settings-updated") from the event to the DOM holding every card and to the next
//     frame (it includes a get_app_data);
//   - the render of data the page already holds: the overview recreated by the detail's back
//     button, to every card in the DOM and to the next frame;
//   - one "snapshot-updated" from the event to the card's new figure in the DOM and to the next
//     frame;
//   - the frame interval of the view (the floor of anything "painted").
// Medians of several runs; nothing about time is asserted, but a page that fails a script or does not
// answer within the wait limit fails the benchmark. BENCH_TRANSFER_ONLY=1 prints only the first figure.
// Quick mode: 2 stations of 30 points, one run.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/app/commands.hpp"
#include "core/app/dispatcher.hpp"
#include "core/store/models.hpp"
#include "gui_session.hpp"
#include "quick.hpp"
#include "shell/main_thread.hpp"
#include "shell/shell.hpp"

namespace {

using quibrelle::Json;
using quibrelle::Result;

const int kHistoryPoints = quibrelle::bench::pick(3000, 30);
constexpr int kModels = 8;
constexpr long kNow = 2'000'000'000;

Json snapshot_json(const std::string& id, int index, double balance) {
  Json models = Json::array();
  for (int m = 0; m < kModels; ++m) {
    models.push_back({{"modelName", "model-" + std::to_string(m)}, {"tokenUsed", 100000 + m}, {"count", 300 + m},
                      {"quota", 5000.0 * (m + 1)}, {"quotaUsd", 0.01 * (m + 1)}, {"ratio", 1.5}, {"lastUsedAt", kNow}});
  }
  return {{"stationId", id},
          {"stationName", "站点 " + std::to_string(index)},
          {"username", "user" + std::to_string(index)},
          {"currentBalance", balance},
          {"historicalConsumption", 12.5},
          {"requestCount", 1000 + index},
          {"statsCount", 900},
          {"totalQuota", 250000.0},
          {"totalTokens", 9876543},
          {"averageRpm", 1.234},
          {"averageTpm", 456.7},
          {"todayRequestCount", 12},
          {"todayTokens", 3456},
          {"todayInputTokens", 3000},
          {"todayOutputTokens", 456},
          {"todayActualCost", 0.12},
          {"todayCost", 0.15},
          {"averageResponseMs", 850.0},
          {"quotaPerUnit", 500000.0},
          {"currency", index % 3 == 0 ? "CNY" : "USD"},
          {"models", models},
          {"fetchedAt", kNow},
          {"status", "success"}};
}

Json app_data(int stations) {
  Json data = {{"stations", Json::array()},
               {"snapshots", Json::array()},
               {"balanceHistory", Json::array()},
               {"localStationReviews", Json::array()},
               {"readForceReminderUpdatedAts", Json::array()},
               {"securityNoticeAcknowledged", true},
               {"settings",
                {{"globalRefreshIntervalSec", 180}, {"alwaysOnTop", true}, {"autoLaunchEnabled", true},
                 {"widgetEnabled", true}, {"widgetAutoHideEnabled", false}, {"lowBalancePopupEnabled", false},
                 {"opacity", 0.82}, {"statsRangeHours", 25}, {"defaultTime", "hour"}, {"refreshConcurrency", 3},
                 {"androidBackgroundRefreshEnabled", true}, {"androidLowBalanceNotificationEnabled", true},
                 {"androidForceReminderNotificationEnabled", true}}}};
  for (int i = 0; i < stations; ++i) {
    std::string id = "00000000-0000-4000-8000-" + std::string(12 - std::to_string(i).size(), '0') + std::to_string(i);
    data["stations"].push_back({{"id", id},
                                {"name", "站点 " + std::to_string(i)},
                                {"baseUrl", "https://relay" + std::to_string(i) + ".example.com"},
                                {"cookie", "session=abcdef0123456789"},
                                {"newApiUser", "42"},
                                {"authMode", "manual"},
                                {"loginUsername", ""},
                                {"loginPassword", ""},
                                {"stationType", i % 3 == 1 ? "sub2api" : "newapi"},
                                {"enabled", true},
                                {"refreshIntervalSec", 180},
                                {"lowBalanceThreshold", 5},
                                {"changeThreshold", 2},
                                {"createdAt", kNow - 86400},
                                {"updatedAt", kNow - 86400}});
    data["snapshots"].push_back(snapshot_json(id, i, 50.0 + i));
  }
  // Interleaved as the refresh cycle appends them: oldest first, one point per station per step.
  for (int p = 0; p < kHistoryPoints; ++p) {
    for (int i = 0; i < stations; ++i) {
      const auto& id = data["stations"][i]["id"];
      data["balanceHistory"].push_back(
          {{"stationId", id}, {"currency", "USD"}, {"balance", 50.0 + i + (p % 17) * 0.01}, {"fetchedAt", kNow - 600000 + p * 200}});
    }
  }
  return data;
}

struct Shared {
  std::mutex mutex;
  Json data = app_data(0);
  quibrelle::AppData records = quibrelle::from_json<quibrelle::AppData>(data).value();
  std::string text = data.dump();
  std::string ascii = data.dump(-1, ' ', true);
  quibrelle::shell::Shell* shell = nullptr;

  void set(Json next) {
    std::string dumped = next.dump();
    std::string escaped = next.dump(-1, ' ', true);
    auto read = quibrelle::from_json<quibrelle::AppData>(next);
    if (!read) throw std::runtime_error("generated data not readable: " + read.error());
    std::lock_guard lock(mutex);
    data = std::move(next);
    records = std::move(*read);
    text = std::move(dumped);
    ascii = std::move(escaped);
  }
};

// Runs an async JS function body in the page and returns its (JSON text) result.
Json run_js(WebKitWebView* view, const std::string& body) {
  if (std::getenv("BENCH_TRACE")) std::fprintf(stderr, "js: %.60s\n", body.c_str() + std::min<std::size_t>(body.size(), 400));
  struct Call {
    bool done = false;
    std::string result;
    std::string error;
    bool late = false;
  } call;
  // A page that never answers fails the benchmark instead of hanging it.
  const guint timer = g_timeout_add(
      static_cast<guint>(quibrelle::gui::kWaitLimit.count()),
      [](gpointer data) {
        static_cast<Call*>(data)->late = true;
        return G_SOURCE_REMOVE;
      },
      &call);
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* call = static_cast<Call*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          call->error = error != nullptr ? error->message : "javascript failed";
          if (error != nullptr) g_error_free(error);
        } else {
          char* text = jsc_value_to_string(value);
          call->result = text;
          g_free(text);
          g_object_unref(value);
        }
        call->done = true;
      },
      &call);
  while (!call.done && !call.late) g_main_context_iteration(nullptr, TRUE);
  if (call.late) throw std::runtime_error("the page did not answer: " + body.substr(0, 200));
  g_source_remove(timer);
  if (!call.error.empty()) throw std::runtime_error("javascript failed: " + call.error);
  return Json::parse(call.result);
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::vector<double> numbers(const Json& list) {
  std::vector<double> out;
  for (const auto& v : list) out.push_back(v.get<double>());
  return out;
}

// Waits in the page until `condition` (a JS expression) holds.
const char* kWaitHelper = R"JS(
  const until = (test) => new Promise((resolve) => {
    const check = () => (test() ? resolve(performance.now()) : requestAnimationFrame(check));
    check();
  });
  const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve(performance.now())));
  const cards = () => document.querySelectorAll('.station-grid [data-station-id]').length;
)JS";

}  // namespace

// Measures and prints; throws when a check fails, so that the display is stopped on the way out.
int run(int argc, char** argv) {
  namespace fs = std::filesystem;
  setvbuf(stdout, nullptr, _IOLBF, 0);
  fs::path out = fs::temp_directory_path() / ("quibrelle-bench-main-" + std::to_string(getpid()));
  fs::create_directories(out);
  quibrelle::gui::VirtualDisplay display(out / "xvfb.log", 1280, 900);
  setenv("DISPLAY", display.name().c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  gdk_set_allowed_backends("x11");
  gtk_init(&argc, &argv);
  quibrelle::shell::mark_main_thread();

  auto shared = std::make_shared<Shared>();
  quibrelle::Dispatcher dispatcher;
  // As the app answers them: a copy of the document without its balance history taken under the
  // lock, written straight to text; one station's history when its detail opens.
  dispatcher.add_text("get_app_data", [shared](const Json&, const quibrelle::CallContext&) -> Result<std::string> {
    quibrelle::AppData copy;
    {
      std::lock_guard lock(shared->mutex);
      copy = quibrelle::commands::page_document(shared->records);
    }
    return quibrelle::to_ascii_json(copy);
  });
  dispatcher.add("get_station_balance_history",
                 [shared](const Json& args, const quibrelle::CallContext&) -> Result<Json> {
                   const std::string id = args.at("stationId").get<std::string>();
                   Json points = Json::array();
                   std::lock_guard lock(shared->mutex);
                   for (const auto& point : shared->data["balanceHistory"]) {
                     if (point.at("stationId") == id) points.push_back(point);
                   }
                   return points;
                 });
  dispatcher.add("get_persistence_notice",
                 [](const Json&, const quibrelle::CallContext&) -> Result<Json> { return Json(nullptr); });
  dispatcher.add("bench_app_data_text", [shared](const Json&, const quibrelle::CallContext&) -> Result<Json> {
    std::lock_guard lock(shared->mutex);
    return Json(shared->text);
  });
  dispatcher.add("bench_app_data_ascii", [shared](const Json&, const quibrelle::CallContext&) -> Result<Json> {
    std::lock_guard lock(shared->mutex);
    return Json(shared->ascii);
  });
  // The pages reload the whole document on "stations-changed".
  dispatcher.add("bench_reload", [shared](const Json&, const quibrelle::CallContext&) -> Result<Json> {
    shared->shell->emit("stations-changed", Json(nullptr));
    return Json(nullptr);
  });
  dispatcher.add("bench_snapshot", [shared](const Json& args, const quibrelle::CallContext&) -> Result<Json> {
    shared->shell->emit("snapshot-updated", snapshot_json(args.at("id"), 1, args.at("balance").get<double>()));
    return Json(nullptr);
  });

  quibrelle::shell::ShellOptions options;
  options.data_dir = out / "data";
  quibrelle::shell::Shell shell(dispatcher, options);
  shared->shell = &shell;
  // The app's own windows, so the page gets the shell's events; the main one is shown.
  shell.create_windows();
  WebKitWebView* view = shell.web_view("main");
  GtkWindow* window = shell.window("main");
  gtk_widget_show(GTK_WIDGET(window));
  while (webkit_web_view_is_loading(view) || webkit_web_view_get_uri(view) == nullptr) g_main_context_iteration(nullptr, TRUE);
  run_js(view, std::string(kWaitHelper) + "await until(() => !!document.querySelector('.empty-state')); return '{}';");

  auto frame_floor = run_js(view, std::string(kWaitHelper) + R"JS(
    const times = [];
    let last = await frame();
    for (let i = 0; i < 30; i++) { const now = await frame(); times.push(now - last); last = now; }
    return JSON.stringify(times);
  )JS");
  std::printf("frame interval of the view (floor of a painted change): median %.2f ms\n\n", median(numbers(frame_floor)));

  const int runs = quibrelle::bench::pick(5, 1);
  for (int stations : quibrelle::bench::pick<std::vector<int>>({10, 100}, {2})) {
    auto data = app_data(stations);
    std::string first_id = data["stations"][stations / 2]["id"];
    shared->set(std::move(data));

    // get_app_data through the bridge against JSON.parse of the same text in the page.
    auto transfer = run_js(view, R"JS(
      const bridge = window.__QUIBRELLE__;
      const text = await bridge.invoke('bench_app_data_text');
      const ascii = await bridge.invoke('bench_app_data_ascii');
      const invoke = [], parse = [], parseUtf8 = [];
      for (let i = 0; i < )JS" + std::to_string(runs) + R"JS(; i++) {
        let t = performance.now();
        await bridge.invoke('get_app_data');
        invoke.push(performance.now() - t);
        t = performance.now();
        JSON.parse(ascii);
        parse.push(performance.now() - t);
        t = performance.now();
        JSON.parse(text);
        parseUtf8.push(performance.now() - t);
      }
      return JSON.stringify({ invoke, parse, parseUtf8, bytes: text.length });
    )JS");
    double invoke_ms = median(numbers(transfer["invoke"]));
    double parse_ms = median(numbers(transfer["parse"]));
    double parse_utf8_ms = median(numbers(transfer["parseUtf8"]));
    if (std::getenv("BENCH_TRANSFER_ONLY") != nullptr) {
      std::printf("%d stations: get_app_data transfer + parse %8.2f ms   floor JSON.parse %8.2f ms   ratio %.2f "
                  "(JSON.parse of the UTF-8 text %.2f ms)\n",
                  stations, invoke_ms, parse_ms, parse_ms > 0 ? invoke_ms / parse_ms : 0.0, parse_utf8_ms);
      continue;
    }

    // Reload from nothing to every card, each run.
    std::vector<double> to_dom, to_frame;
    for (int r = 0; r < runs; ++r) {
      shared->set(app_data(0));
      run_js(view, std::string(kWaitHelper) +
                       "await window.__QUIBRELLE__.invoke('bench_reload'); await until(() => cards() === 0); "
                       "await frame(); return '{}';");
      shared->set(app_data(stations));
      auto timing = run_js(view, std::string(kWaitHelper) + R"JS(
        let start = 0;
        const stop = window.__QUIBRELLE__.listen('stations-changed', () => { start = performance.now(); });
        const domReady = new Promise((resolve) => {
          const observer = new MutationObserver(() => {
            if (cards() === )JS" + std::to_string(stations) + R"JS() { observer.disconnect(); resolve(performance.now()); }
          });
          observer.observe(document.body, { childList: true, subtree: true });
        });
        await window.__QUIBRELLE__.invoke('bench_reload');
        const dom = await domReady;
        const painted = await frame();
        stop();
        return JSON.stringify({ dom: dom - start, frame: painted - start });
      )JS");
      to_dom.push_back(timing["dom"]);
      to_frame.push_back(timing["frame"]);
    }

    // One snapshot-updated for one card.
    std::vector<double> update_dom, update_frame;
    for (int r = 0; r < runs; ++r) {
      double balance = 1000.0 + r;
      auto timing = run_js(view, std::string(kWaitHelper) + R"JS(
        const id = )JS" + Json(first_id).dump() + R"JS(;
        const expected = '$' + ()JS" + std::to_string(balance) + R"JS().toFixed(2);
        const cell = document.querySelector('.station-grid [data-station-id="' + id + '"] .station-balance');
        let start = 0;
        const stop = window.__QUIBRELLE__.listen('snapshot-updated', () => { start = performance.now(); });
        const dom = new Promise((resolve) => {
          const observer = new MutationObserver(() => {
            if (cell.textContent === expected) { observer.disconnect(); resolve(performance.now()); }
          });
          observer.observe(cell, { childList: true, subtree: true, characterData: true });
        });
        await window.__QUIBRELLE__.invoke('bench_snapshot', { id, balance: )JS" + std::to_string(balance) + R"JS( });
        const at = await dom;
        const painted = await frame();
        stop();
        return JSON.stringify({ dom: at - start, frame: painted - start });
      )JS");
      update_dom.push_back(timing["dom"]);
      update_frame.push_back(timing["frame"]);
    }

    // Render of data the page already holds: from the detail's "总览" press to the overview with
    // every card in the DOM, and to the next frame (the content area is recreated on that press).
    std::vector<double> render_dom, render_frame;
    for (int r = 0; r < runs; ++r) {
      auto timing = run_js(view, std::string(kWaitHelper) + R"JS(
        document.querySelector('.station-grid [data-station-id]').click();
        await until(() => !!document.querySelector('.station-detail'));
        await frame();
        const back = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === '总览');
        const domReady = new Promise((resolve) => {
          const observer = new MutationObserver(() => {
            if (cards() === )JS" + std::to_string(stations) + R"JS() { observer.disconnect(); resolve(performance.now()); }
          });
          observer.observe(document.body, { childList: true, subtree: true });
        });
        const start = performance.now();
        back.click();
        const dom = await domReady;
        const painted = await frame();
        return JSON.stringify({ dom: dom - start, frame: painted - start });
      )JS");
      render_dom.push_back(timing["dom"]);
      render_frame.push_back(timing["frame"]);
    }

    double reload_dom = median(to_dom);
    std::printf("%d stations (%zu bytes of AppData, %d history points):\n", stations,
                transfer["bytes"].get<std::size_t>(), stations * kHistoryPoints);
    std::printf("  get_app_data transfer + parse  %8.2f ms   floor JSON.parse %8.2f ms   ratio %.2f (goal <= 1.5)\n",
                invoke_ms, parse_ms, parse_ms > 0 ? invoke_ms / parse_ms : 0.0);
    std::printf("                                 (JSON.parse of the UTF-8 text %8.2f ms)\n", parse_utf8_ms);
    std::printf("  reload to every card in DOM    %8.2f ms   to next frame %8.2f ms\n", reload_dom, median(to_frame));
    std::printf("  render of held data to DOM     %8.2f ms   to next frame %8.2f ms   (goal <= 100 ms at 100)\n",
                median(render_dom), median(render_frame));
    std::printf("  snapshot-updated to DOM        %8.2f ms   to next frame %8.2f ms   (goal <= 16 ms)\n\n",
                median(update_dom), median(update_frame));
  }

  dispatcher.wait_idle();
  std::error_code ec;
  fs::remove_all(out, ec);
  return 0;
}

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    return quibrelle::bench::fail(error.what());
  }
}
