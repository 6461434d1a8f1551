// The refresh engine's way to the stations: the providers, behind the StationClient seam.
#include <memory>

#include "core/refresh.hpp"
#include "core/refresh_deps.hpp"

namespace quibrelle::refresh {
namespace {

class ProviderClient final : public StationClient {
 public:
  Result<BalanceSnapshot> fetch_snapshot(const Station&, const AppSettings&) override {
    return fail("站点客户端尚未就绪");
  }
  Result<LoginOutcome> login_newapi(const std::string&, const std::string&, const std::string&) override {
    return fail("站点客户端尚未就绪");
  }
  Result<LoginOutcome> login_sub2api(const std::string&, const std::string&, const std::string&) override {
    return fail("站点客户端尚未就绪");
  }
  Result<LoginOutcome> login_deepseek(const std::string&, const std::string&) override {
    return fail("站点客户端尚未就绪");
  }
};

}  // namespace

// One client is made on the first call and shared by every later caller; C++ makes that first
// initialisation thread-safe. The static pointer keeps the object alive, so a caller may write
// *provider_client() and use the reference after the temporary pointer is gone.
std::shared_ptr<StationClient> provider_client() {
  static const auto client = std::make_shared<ProviderClient>();
  return client;
}

// Takes over the caller's three pointers by move, so the context shares ownership of state, events
// and windows for as long as it lives.
RefreshContext make_refresh_context(std::shared_ptr<AppState> state, std::shared_ptr<EventSink> events,
                                    std::shared_ptr<WindowHost> windows) {
  RefreshContext context;
  context.state = std::move(state);
  context.events = std::move(events);
  context.windows = std::move(windows);
  context.client = provider_client();
  // Each context gets its own sleeper, while the client above is the shared one.
  context.sleeper = std::make_shared<SystemSleeper>();
  // Neither this function nor the next captures anything, so both stay valid wherever the context
  // is copied.
  context.clock = [] { return deps::now_ts(); };
  context.persist = [](const std::filesystem::path& path, const AppData& data) { return deps::persist_data(path, data); };
  return context;
}

}  // namespace quibrelle::refresh
