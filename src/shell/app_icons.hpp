#pragma once
// The application icon as PNG images of several sizes, built into the program.
#include <span>
#include <string_view>

namespace quibrelle::shell {

struct EmbeddedImage {
  std::string_view name;
  const unsigned char* data;
  std::size_t size;
};

std::span<const EmbeddedImage> app_icon_images();

}  // namespace quibrelle::shell
