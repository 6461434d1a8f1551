/*
 * Plays the vendor service on five fixed paths, with a fallback for everything else. Each of the
 * five handlers first asks replaced for an answer set by the test, and otherwise builds its own
 * from the state the setters fill in. That state is shared under mutex_, which is not recursive;
 * replaced locks it itself, so handlers call it before taking their own lock. Accepted reviews
 * pile up in reviews_ and decide later submissions, while read receipts are taken from the
 * server's record of requests.
 */
#include "fakes/fake_vendor.hpp"

#include <algorithm>

namespace quibrelle::fakes {
namespace {

// Refusals need these headers as well: without them a browser keeps a cross-origin response, even
// its status, from the page's script.
Reply with_cors(Reply reply) {
  return std::move(reply)
      .with_header("Access-Control-Allow-Origin", "*")
      .with_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS")
      .with_header("Access-Control-Allow-Headers", "content-type, accept, cache-control");
}

Reply refusal(const std::string& message, int status) {
  return Reply::json(VendorJson{{"ok", false}, {"error", message}}.dump(), status);
}

VendorJson optional_text(const std::optional<std::string>& text) { return text ? VendorJson(*text) : VendorJson(nullptr); }

// Characters of UTF-8 text (code points).
std::size_t length_of(const std::string& text) {
  // Counts the bytes that are not UTF-8 continuation bytes (binary 10xxxxxx), so "评价", six bytes
  // long, counts as 2. The cast keeps the bit test independent of whether char is signed.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

VendorJson VendorManifest::to_json() const {
  VendorJson data = {{"latestVersion", latestVersion},
                     {"minSupportedVersion", minSupportedVersion},
                     {"releaseUrl", releaseUrl}};
  // Unset members are left out here, whereas the reminder below writes them as null.
  if (fallbackReleaseUrl) data["fallbackReleaseUrl"] = *fallbackReleaseUrl;
  data["notes"] = notes;
  if (publishedAt) data["publishedAt"] = *publishedAt;
  return data;
}

VendorJson VendorReminder::to_json() const {
  return {{"enabled", enabled},
          {"mode", optional_text(mode)},
          {"type", optional_text(type)},
          {"content", content},
          {"updatedAt", optional_text(updatedAt)}};
}

// The manifest is held as JSON, not as a record, so set_manifest_data can store any shape in the
// same place.
FakeVendor::FakeVendor() : manifest_(VendorManifest{}.to_json()) {
  server_.on("GET", kVersion, [this](const RecordedRequest&) {
    // replaced has already added the CORS headers, so its reply goes out as it is.
    if (auto reply = replaced(kVersion)) return *reply;
    std::lock_guard lock(mutex_);
    return envelope(manifest_);
  });
  server_.on("GET", kForceReminder, [this](const RecordedRequest&) {
    if (auto reply = replaced(kForceReminder)) return *reply;
    std::lock_guard lock(mutex_);
    // Built by hand and not through envelope, because `ok` may be false or absent here. Starting
    // from an empty object keeps the member order: `ok`, when present, then `data`.
    VendorJson body = VendorJson::object();
    if (reminder_ok_) body["ok"] = *reminder_ok_;
    body["data"] = reminder_ ? reminder_->to_json() : VendorReminder{false, "always", "info", "", std::nullopt}.to_json();
    return with_cors(Reply::json(body.dump()));
  });
  // The body is not checked; read_receipts parses it later from the recorded request.
  server_.on("POST", kForceReminderRead, [this](const RecordedRequest&) {
    if (auto reply = replaced(kForceReminderRead)) return *reply;
    return with_cors(Reply::json(R"({"ok":true,"data":null})"));
  });
  server_.on("POST", kStationDetect, [this](const RecordedRequest& r) { return detect(r); });
  server_.on("POST", kReviewSubmit, [this](const RecordedRequest& r) { return review(r); });
  // CORS preflight of the pages' POST requests.
  server_.otherwise([](const RecordedRequest& r) {
    // The fallback does not look at replies_, so a preflight that lands here gets its 204 even for
    // an endpoint whose answer is replaced.
    if (r.method == "OPTIONS") return with_cors(Reply::text("", 204));
    return with_cors(refusal("not found", 404));
  });
}

// Takes no lock, so it can be called with mutex_ held, as the handlers do.
Reply FakeVendor::envelope(const VendorJson& data) const {
  return with_cors(Reply::json(VendorJson{{"ok", true}, {"data", data}}.dump()));
}

std::optional<Reply> FakeVendor::replaced(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = replies_.find(path);
  if (it == replies_.end()) return std::nullopt;
  // Hands out a copy and leaves the entry in place, so the replacement serves repeated requests
  // until it is cleared.
  return with_cors(it->second);
}

void FakeVendor::set_manifest(VendorManifest manifest) { set_manifest_data(manifest.to_json()); }

void FakeVendor::set_manifest_data(VendorJson data) {
  std::lock_guard lock(mutex_);
  manifest_ = std::move(data);
}

void FakeVendor::set_reminder(std::optional<VendorReminder> reminder) {
  std::lock_guard lock(mutex_);
  reminder_ = std::move(reminder);
}

void FakeVendor::set_reminder_ok(std::optional<bool> ok) {
  std::lock_guard lock(mutex_);
  reminder_ok_ = ok;
}

void FakeVendor::answer_detection(const std::string& base_url, const std::string& type, const std::string& label,
                                  std::optional<std::string> min_client_version) {
  std::lock_guard lock(mutex_);
  // The address is the exact key detect looks up; neither side normalises it, so a trailing slash
  // makes a different station. A second answer for the same address replaces the first.
  detections_[base_url] = {{"type", type}, {"label", label}, {"minClientVersion", optional_text(min_client_version)}};
}

void FakeVendor::set_reply(const std::string& path, std::optional<Reply> reply) {
  std::lock_guard lock(mutex_);
  if (reply) {
    replies_[path] = std::move(*reply);
  } else {
    replies_.erase(path);
  }
}

Reply FakeVendor::detect(const RecordedRequest& request) {
  if (auto reply = replaced(kStationDetect)) return *reply;
  VendorJson body = VendorJson::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("baseUrl") || !body["baseUrl"].is_string()) {
    return with_cors(refusal("baseUrl 不能为空", 400));
  }
  std::lock_guard lock(mutex_);
  auto it = detections_.find(body["baseUrl"].get<std::string>());
  return envelope(it == detections_.end() ? VendorJson(nullptr) : it->second);
}

Reply FakeVendor::review(const RecordedRequest& request) {
  if (auto reply = replaced(kReviewSubmit)) return *reply;
  VendorJson body = VendorJson::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return with_cors(refusal("请求格式无效", 400));
  // A missing member and one that is not text both become empty. Only the checks below refuse a
  // submission, so the station name, type, client version and source may be empty.
  auto text = [&](const char* key) {
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // Filled by position: the order must follow the declaration in VendorReview. `rating` comes last
  // there and stays 0 until it has been checked.
  VendorReview review{text("stationName"), text("baseUrl"),       text("stationType"), text("content"),
                      text("clientVersion"), text("source"), text("machineUuid")};
  auto rating = body.find("rating");
  // The kind of number is tested first, so 4.5 and even 4.0 are refused. The range is tested on
  // the JSON value, before get<int> could narrow a large number into the range.
  if (rating == body.end() || !rating->is_number_integer() || *rating < 1 || *rating > 5) {
    return with_cors(refusal("评分必须在 1 到 5 星之间", 400));
  }
  review.rating = rating->get<int>();
  if (review.baseUrl.empty()) return with_cors(refusal("缺少中转站地址", 400));
  const std::size_t length = length_of(review.content);
  // Both ends are allowed and characters count, not bytes: four Chinese characters pass although
  // they take 12 bytes.
  if (length < 4 || length > 120) return with_cors(refusal("评价内容长度需在 4 到 120 个字符之间", 400));
  // Held over both the search and the push_back, so two simultaneous submissions from one device
  // cannot both find no earlier review.
  std::lock_guard lock(mutex_);
  for (const auto& earlier : reviews_) {
    // A device may review several stations, but each only once. Submissions without a machineUuid
    // are not compared and are accepted repeatedly.
    if (!review.machineUuid.empty() && earlier.machineUuid == review.machineUuid && earlier.baseUrl == review.baseUrl) {
      return with_cors(refusal("该设备已经评价过这个中转站", 409));
    }
  }
  reviews_.push_back(review);
  // The size is read after the push, so ids start at 1 and follow the order of acceptance.
  return envelope(VendorJson{{"id", reviews_.size()}, {"status", "pending"}});
}

std::vector<VendorJson> FakeVendor::read_receipts() const {
  std::vector<VendorJson> out;
  for (const auto& request : server_.requests_to(kForceReminderRead)) {
    // A body that is not JSON stays in the list as a discarded value, so the number of receipts
    // matches the number of requests.
    out.push_back(VendorJson::parse(request.body, nullptr, false));
  }
  return out;
}

std::vector<VendorReview> FakeVendor::reviews() const {
  std::lock_guard lock(mutex_);
  // Returns a copy made under the lock, so the caller can walk it while further reviews arrive.
  return reviews_;
}

}  // namespace quibrelle::fakes
