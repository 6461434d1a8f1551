#pragma once
// Cleaning of an imported configuration. A configuration file may come from another computer,
// another version or a hand edit, so nothing of it is stored before its stations have passed the
// address, type and credential rules and its settings lie in their ranges.
#include <cstdint>
#include <functional>
#include <string>

#include "core/store/models.hpp"
#include "core/base/result.hpp"

namespace quibrelle {

// Where the cleaning takes the current time and new station ids from (tests replace them).
struct ImportSources {
  std::function<std::int64_t()> now;        // whole seconds since the Unix epoch
  std::function<std::string()> new_id;      // a lower-case version-4 UUID
};

// Turns the imported stations, settings and reviews into a fresh document: no snapshots, no
// history, no read reminders, the security notice not yet acknowledged. The first station whose
// type or address is refused refuses the whole import with that rule's message.
Result<AppData> normalize_imported_data(AppDataImport input);
Result<AppData> normalize_imported_data(AppDataImport input, const ImportSources& sources);

}  // namespace quibrelle
