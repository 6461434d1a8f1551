#pragma once
// Reminders the vendor service pushes: the reply records and their strict reader, the normalisers
// of mode and type, the read receipt, and the acknowledgement that records a "once" reminder as
// read and sends the receipt.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "core/refresh/refresh.hpp"
#include "core/state/app_state.hpp"
#include "core/store/models.hpp"
#include "core/vendor/vendor_service.hpp"

namespace quibrelle::vendor {

struct ForceReminderResponseData {
  bool enabled = false;
  std::optional<std::string> mode;
  std::optional<std::string> type;
  std::string content;
  std::optional<std::string> updatedAt;  // exactly as received

  bool operator==(const ForceReminderResponseData&) const = default;
};

struct ForceReminderResponse {
  std::optional<bool> ok;
  ForceReminderResponseData data;

  bool operator==(const ForceReminderResponse&) const = default;
};

struct ForceReminderReadRequest {
  std::string updatedAt;
  std::string clientVersion;
  std::string source;
  std::string machineUuid;
};

// Reads a whole reply body. Object or array form; a missing, null or wrongly typed required member,
// a wrongly typed optional one or a repeated key fails the whole reply with the reader's message.
Result<ForceReminderResponse> read_force_reminder_response(std::string_view body);

// "once" when the trimmed text is exactly "once"; otherwise "always".
std::string normalize_force_reminder_mode(const std::optional<std::string>& mode);
// "danger" or "warning" when the trimmed text is exactly that word; otherwise "info".
std::string normalize_force_reminder_type(const std::optional<std::string>& type);

// The compact JSON text of a read receipt, members in declaration order.
std::string write_force_reminder_read(const ForceReminderReadRequest& request);

// The payload of an active reminder: `ok` not false, `enabled` true, content not blank.
std::optional<ForceReminderPayload> active_reminder(const ForceReminderResponse& response);

// Asks the service for its reminder; any failure means none.
std::optional<ForceReminderPayload> fetch_active_force_reminder(const VendorService& service);

// Whether `readForceReminderUpdatedAts` already holds a "once" reminder's trimmed stamp. An "always"
// reminder and one without a stamp are never read.
bool reminder_was_read(const AppData& data, const ForceReminderPayload& payload);

// Posts the read receipt for `stamp` (trimmed; a blank stamp sends nothing). Blocks until the reply
// or the time-out; the outcome is ignored.
void submit_force_reminder_read(const VendorService& service, std::string_view stamp);

// What the acknowledgement reaches outside AppState.
struct AcknowledgeReminderDeps {
  refresh::PersistFn persist;
  // Starts the read receipt on its own; the caller does not wait for it.
  std::function<void(std::string stamp)> start_receipt;
  // Hides the reminder window; the error is the window's message.
  std::function<Status()> hide_window;
};

// The command body: records a "once" reminder as read (saved before the document changes), starts
// the receipt, empties the pending slot and hides the window.
Status acknowledge_force_reminder(AppState& state, const AcknowledgeReminderDeps& deps);

}  // namespace quibrelle::vendor
