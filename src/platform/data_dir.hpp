#pragma once
// The per-user folder that holds the data file, its backups and the web views' storage.
#include <filesystem>

#include "core/base/result.hpp"

namespace quibrelle::platform {

// $XDG_DATA_HOME/<identifier>, or ~/.local/share/<identifier> when XDG_DATA_HOME is unset or not
// absolute (as the XDG base directory rules say). The folder is created owner-only (0700) when
// missing; an existing folder keeps its mode.
Result<std::filesystem::path> data_dir();

}  // namespace quibrelle::platform
