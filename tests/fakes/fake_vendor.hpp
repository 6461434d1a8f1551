#pragma once
// A loopback vendor service: the version manifest, pushed reminders and their read receipts,
// station-type answers and review submissions, each on its fixed path under "/public/". Replies
// are JSON envelopes with `ok` and `data` (or `error` on a refusal) and carry CORS headers, so the
// app's pages can call it from their own scheme.
//
// Every endpoint's answer can be replaced (`set_reply`) to delay, stall, fail with any status or
// send a body that is not JSON; the requests it saw are on `server()`.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_server.hpp"

namespace quibrelle::fakes {

using VendorJson = nlohmann::ordered_json;

// The manifest the service publishes (the `data` of /public/version).
struct VendorManifest {
  std::string latestVersion = "0.3.24";
  std::string minSupportedVersion = "0.3.0";
  std::string releaseUrl = "https://downloads.quibrelle.example/releases/latest";
  std::optional<std::string> fallbackReleaseUrl;
  VendorJson notes = VendorJson::array();  // a text of lines or an array of texts
  std::optional<std::string> publishedAt = std::string("2026-12-01T08:00:00Z");

  VendorJson to_json() const;
};

// A pushed reminder (the `data` of /public/force-reminder).
struct VendorReminder {
  bool enabled = true;
  std::optional<std::string> mode;  // "once" or "always"
  std::optional<std::string> type;  // "info", "warning" or "danger"
  std::string content;
  std::optional<std::string> updatedAt;

  VendorJson to_json() const;
};

struct VendorReview {
  std::string stationName, baseUrl, stationType, content, clientVersion, source, machineUuid;
  int rating = 0;
};

class FakeVendor {
 public:
  static constexpr const char* kVersion = "/public/version";
  static constexpr const char* kForceReminder = "/public/force-reminder";
  static constexpr const char* kForceReminderRead = "/public/force-reminder-read";
  static constexpr const char* kStationDetect = "/public/station-detect";
  static constexpr const char* kReviewSubmit = "/public/review-submit";

  FakeVendor();

  FakeServer& server() { return server_; }
  std::string origin() const { return server_.origin(); }

  void set_manifest(VendorManifest manifest);
  // The whole `data` member, for shapes a manifest record cannot hold.
  void set_manifest_data(VendorJson data);
  // None: the service's answer when no reminder is active (`enabled` false, empty content).
  void set_reminder(std::optional<VendorReminder> reminder);
  // The envelope's `ok` of the reminder reply (true by default; none leaves it out).
  void set_reminder_ok(std::optional<bool> ok);
  // The service's answer for a normalised station address; addresses it does not know get
  // `data` null, which no client can use.
  void answer_detection(const std::string& base_url, const std::string& type, const std::string& label,
                        std::optional<std::string> min_client_version = std::nullopt);
  // Replaces the answer of one endpoint (any method) until cleared with std::nullopt.
  void set_reply(const std::string& path, std::optional<Reply> reply);

  // Read receipts as received, bodies parsed.
  std::vector<VendorJson> read_receipts() const;
  std::vector<VendorReview> reviews() const;

 private:
  Reply envelope(const VendorJson& data) const;
  std::optional<Reply> replaced(const std::string& path) const;
  Reply detect(const RecordedRequest& request);
  Reply review(const RecordedRequest& request);

  mutable std::mutex mutex_;
  VendorJson manifest_;
  std::optional<VendorReminder> reminder_;
  std::optional<bool> reminder_ok_ = true;
  std::map<std::string, VendorJson> detections_;
  std::map<std::string, Reply> replies_;
  std::vector<VendorReview> reviews_;

  FakeServer server_;  // last: stops (and joins its threads) before the state above goes
};

}  // namespace quibrelle::fakes
