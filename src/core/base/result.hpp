#pragma once
// Every fallible core operation returns its value or a message meant for the user.
#include <expected>
#include <string>

namespace quibrelle {

template <class T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

}  // namespace quibrelle
