#pragma once
// The salt file `.quibrelle.salt` beside the data file: 16 random bytes, made once, never rewritten.
#include <array>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/base/result.hpp"

namespace quibrelle {

using Salt = std::array<unsigned char, 16>;

inline constexpr std::string_view kSaltFileName = ".quibrelle.salt";

// No salt (absent, or its status cannot be read), the salt, or "读取盐文件失败: {}" /
// the damaged-file message when its size is not 16 bytes. Never changes the file.
Result<std::optional<Salt>> read_salt_from_disk(const std::filesystem::path& dir);

// The salt, creating the file when there is none. The file is written to a temporary sibling,
// synced and then linked into place, so a crash never leaves a short salt file and a salt that
// appeared meanwhile is never replaced (data encrypted under it would become unreadable).
Result<Salt> read_or_create_salt(const std::filesystem::path& dir);

}  // namespace quibrelle
