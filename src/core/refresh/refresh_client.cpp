// The refresh engine's way to the stations: the providers, behind the StationClient seam.
#include <memory>

#include "core/refresh/refresh.hpp"
#include "core/providers/deepseek.hpp"
#include "core/providers/mod.hpp"
#include "core/refresh/refresh_deps.hpp"

namespace quibrelle::refresh {
namespace {

// Forwards each fetch or login of the engine to the matching provider function and reshapes the
// session it returns into a LoginOutcome, so the engine handles one form for three station types.
// The factories below build this client with default or custom request options, and
// make_refresh_context() joins it to the real sleeper, clock and data file writer.
class ProviderClient final : public StationClient {
 public:
  explicit ProviderClient(StationRequestOptions options = {}) : options_(std::move(options)) {}

  Result<BalanceSnapshot> fetch_snapshot(const Station& station, const AppSettings& settings) override {
    return providers::fetch_snapshot(station, settings, options_);
  }
  LoginResult<LoginOutcome> login_newapi(const std::string& base_url, const std::string& username,
                                         const std::string& password) override {
    auto session = providers::login_newapi(base_url, username, password, options_);
    // The failure is passed on whole, so its refused mark reaches the retry code, which then stops
    // at once.
    if (!session) return std::unexpected(std::move(session.error()));
    return LoginOutcome{std::move(session->cookie), std::move(session->newApiUser), std::move(session->username)};
  }
  LoginResult<LoginOutcome> login_sub2api(const std::string& base_url, const std::string& username,
                                          const std::string& password) override {
    auto login = providers::login_sub2api(base_url, username, password, options_);
    if (!login) return std::unexpected(std::move(login.error()));
    // This login yields no user id, so that field stays empty.
    return LoginOutcome{std::move(login->access_token), "", std::move(login->username)};
  }
  LoginResult<LoginOutcome> login_deepseek(const std::string& username, const std::string& password) override {
    auto login = providers::deepseek::login(username, password);
    if (!login) return fail(std::move(login.error()));
    return LoginOutcome{std::move(login->token), "", std::move(login->name)};
  }

 private:
  // Set once in the constructor and only read afterwards, so station threads share it without a
  // lock.
  StationRequestOptions options_;
};

}  // namespace

std::shared_ptr<StationClient> provider_client() {
  // Built on the first call, which C++ makes thread-safe for a local static; later calls return
  // the same client.
  static const auto client = std::make_shared<ProviderClient>();
  return client;
}

std::shared_ptr<StationClient> provider_client(std::chrono::milliseconds request_timeout) {
  StationRequestOptions options;
  options.timeout = request_timeout;
  return std::make_shared<ProviderClient>(std::move(options));
}

RefreshContext make_refresh_context(std::shared_ptr<AppState> state, std::shared_ptr<EventSink> events,
                                    std::shared_ptr<WindowHost> windows) {
  // The caller may leave events or windows null: merging then skips the events, and an alert
  // payload is stored without a window being shown.
  RefreshContext context;
  context.state = std::move(state);
  context.events = std::move(events);
  context.windows = std::move(windows);
  context.client = provider_client();
  context.sleeper = std::make_shared<SystemSleeper>();
  context.clock = [] { return deps::now_ts(); };
  context.persist = [](const std::filesystem::path& path, const AppData& data) { return deps::persist_data(path, data); };
  return context;
}

}  // namespace quibrelle::refresh
