/*
 * Carries a vendor reminder from reply body to payload, and its acknowledgement back to the
 * document and the service. A fetched body is read strictly, filtered, and given a normalised mode
 * and type, so later code can compare the mode with "once" directly. Acknowledging takes the
 * payload from the pending slot in AppState, saves the trimmed stamp of a "once" reminder, then
 * starts the receipt, empties the slot and hides the window. The test for an already read reminder
 * depends on stamps being stored in that trimmed form.
 */
#include "core/vendor/force_reminder.hpp"

#include <algorithm>

#include "core/net/data_request.hpp"
#include "core/store/data.hpp"
#include "core/store/data_rules.hpp"

namespace quibrelle::vendor {
namespace {

// Required members are read first, so a reply with several bad members reports `enabled`, then
// `content`, then the optional texts in the order of the loop. A failure discards the partly
// filled record.
Result<ForceReminderResponseData> read_data(const Json& value) {
  static constexpr std::string_view kName = "ForceReminderResponseData";
  auto record = reply::Record::open(value, kName, {"enabled", "mode", "type", "content", "updatedAt"});
  if (!record) return fail(record.error());
  if (auto length = check_record_length(value, kName, 5); !length) return fail(length.error());
  ForceReminderResponseData data;
  auto enabled = record->boolean("enabled");
  if (!enabled) return fail(enabled.error());
  data.enabled = *enabled;
  auto content = record->text("content");
  if (!content) return fail(content.error());
  data.content = std::move(*content);
  // Deduction turns each literal into a const char*, so the three pairs have one type and fit a
  // single initializer list although the keys differ in length. Each slot points into `data`,
  // which outlives the loop.
  for (auto [key, slot] : {std::pair{"mode", &data.mode}, std::pair{"type", &data.type},
                           std::pair{"updatedAt", &data.updatedAt}}) {
    auto text = record->opt_text(key);
    if (!text) return fail(text.error());
    *slot = std::move(*text);
  }
  return data;
}

Result<ForceReminderResponse> read_response(const Json& value) {
  static constexpr std::string_view kName = "ForceReminderResponse";
  auto record = reply::Record::open(value, kName, {"ok", "data"});
  if (!record) return fail(record.error());
  if (auto length = check_record_length(value, kName, 2); !length) return fail(length.error());
  ForceReminderResponse response;
  // An absent or null `ok` leaves the optional empty, which active_reminder() does not take as a
  // refusal, since an empty optional is unequal to false. A value such as 1 or "true" fails the
  // reply.
  if (const Json* ok = record->find("ok"); ok && !ok->is_null()) {
    if (!ok->is_boolean()) return fail("invalid type: " + reply::kind_of(*ok) + ", expected a boolean (field `ok`)");
    response.ok = ok->get<bool>();
  }
  auto data = record->any("data");
  if (!data) return fail(data.error());
  auto read = read_data(**data);
  if (!read) return fail(read.error());
  response.data = std::move(*read);
  return response;
}

// Folds absent and blank text into one empty string, so callers need a single test for both.
std::string trimmed(const std::optional<std::string>& text) {
  return text ? std::string(trim_white_space(*text)) : std::string();
}

}  // namespace

Result<ForceReminderResponse> read_force_reminder_response(std::string_view body) {
  auto json = read_reply(body);
  if (!json) return fail(json.error());
  return read_response(*json);
}

std::string normalize_force_reminder_mode(const std::optional<std::string>& mode) {
  return trimmed(mode) == "once" ? "once" : "always";
}

// Case counts: " warning " gives "warning", while "Warning" gives "info".
std::string normalize_force_reminder_type(const std::optional<std::string>& type) {
  const std::string word = trimmed(type);
  return word == "danger" || word == "warning" ? word : "info";
}

std::string write_force_reminder_read(const ForceReminderReadRequest& request) {
  Json body = Json::object();
  body["updatedAt"] = request.updatedAt;
  body["clientVersion"] = request.clientVersion;
  body["source"] = request.source;
  body["machineUuid"] = request.machineUuid;
  // The replace handler writes U+FFFD for invalid UTF-8; the default strict handler would throw
  // instead.
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<ForceReminderPayload> active_reminder(const ForceReminderResponse& response) {
  if (response.ok == false) return std::nullopt;
  if (!response.data.enabled) return std::nullopt;
  std::string content(trim_white_space(response.data.content));
  if (content.empty()) return std::nullopt;
  ForceReminderPayload payload;
  payload.content = std::move(content);
  payload.mode = normalize_force_reminder_mode(response.data.mode);
  payload.type = normalize_force_reminder_type(response.data.type);
  payload.updatedAt = response.data.updatedAt;
  return payload;
}

std::optional<ForceReminderPayload> fetch_active_force_reminder(const VendorService& service) {
  auto url = endpoint_url(service.base_url, kForceReminderPath,
                          {{"clientVersion", service.client_version},
                           {"source", service.source},
                           {"machineUuid", service.machine_uuid()}});
  if (!url) return std::nullopt;
  http::Request request;
  request.url = std::move(*url);
  request.header("accept", "application/json");
  auto response = send(service, kForceReminderPath, std::move(request), service.timeouts.reminder);
  if (!response || response->status < 200 || response->status > 299) return std::nullopt;
  auto read = read_force_reminder_response(response->body);
  if (!read) return std::nullopt;
  return active_reminder(*read);
}

bool reminder_was_read(const AppData& data, const ForceReminderPayload& payload) {
  if (payload.mode != "once" || !payload.updatedAt) return false;
  // Acknowledged stamps are stored trimmed, so a received " 42 " has to become "42" here to be
  // found.
  const std::string stamp = trimmed(payload.updatedAt);
  if (stamp.empty()) return false;
  return std::find(data.readForceReminderUpdatedAts.begin(), data.readForceReminderUpdatedAts.end(), stamp) !=
         data.readForceReminderUpdatedAts.end();
}

void submit_force_reminder_read(const VendorService& service, std::string_view stamp) {
  const std::string updated_at(trim_white_space(stamp));
  if (updated_at.empty()) return;
  auto url = endpoint_url(service.base_url, kForceReminderReadPath, {});
  if (!url) return;
  http::Request request;
  request.method = "POST";
  request.url = std::move(*url);
  request.header("accept", "application/json").header("content-type", "application/json");
  request.body =
      write_force_reminder_read({updated_at, service.client_version, service.source, service.machine_uuid()});
  (void)send(service, kForceReminderReadPath, std::move(request), service.timeouts.receipt);
}

Status acknowledge_force_reminder(AppState& state, const AcknowledgeReminderDeps& deps) {
  // Reads a copy and leaves the slot filled until the save below has succeeded.
  const std::optional<ForceReminderPayload> pending = state.force_reminder_payload.copy();
  if (pending) {
    const std::string stamp = trimmed(pending->updatedAt);
    if (pending->mode == "once" && !stamp.empty()) {
      auto change = state.change();
      // The stamp goes into a copy of the document, which is then handed over whole. A stamp
      // already listed needs no save, but the receipt still follows.
      AppData next = state.data.copy();
      auto& stamps = next.readForceReminderUpdatedAts;
      if (std::find(stamps.begin(), stamps.end(), stamp) == stamps.end()) {
        stamps.push_back(stamp);
        if (stamps.size() > kReadRemindersKept) {
          // New stamps are appended, so the oldest go from the front: with a limit of 3, the list
          // a, b, c, d becomes b, c, d. The size test above keeps the subtraction from reaching
          // before begin().
          stamps.erase(stamps.begin(), stamps.end() - static_cast<std::ptrdiff_t>(kReadRemindersKept));
        }
        // The document changes only with a successful save: a failed one leaves it as it was.
        if (auto saved = save_change(state, change, std::move(next), deps.persist); !saved) return fail(saved.error());
      }
    }
    // An "always" reminder with a stamp gets a receipt too. After a failed save neither this nor
    // the steps below are reached, so the reminder stays pending and can be acknowledged again.
    if (pending->updatedAt && deps.start_receipt) deps.start_receipt(*pending->updatedAt);
  }
  // Emptied before the window is hidden, so an error from hiding leaves no reminder pending.
  state.force_reminder_payload.set(std::nullopt);
  return deps.hide_window ? deps.hide_window() : Status{};
}

}  // namespace quibrelle::vendor
