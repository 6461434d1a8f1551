/*
 * Builds four PNG icons into the program's read-only data and hands them out as a span of names,
 * pointers and sizes. Each macro use puts a pair of labels around one file's bytes, and
 * app_icon_images takes a size as the distance between them. No icon file is opened at run time,
 * and the span stays valid for the life of the process.
 */
#include "shell/app_icons.hpp"

#include <cstddef>

// The PNG files are placed into the object file by the assembler, byte for byte.
#define QUIBRELLE_EMBED(symbol, file)                                                   \
  asm(".section .rodata\n"                                                              \
      ".balign 16\n"                                                                    \
      ".global " #symbol "_begin\n" #symbol "_begin:\n"                                 \
      ".incbin \"" QUIBRELLE_ICONS_DIR "/" file "\"\n"                                  \
      ".global " #symbol "_end\n" #symbol "_end:\n"                                     \
      ".previous\n");                                                                   \
  extern "C" const unsigned char symbol##_begin[];                                      \
  extern "C" const unsigned char symbol##_end[];

// The labels are global symbols, so each name must be unique in the whole program. A PNG missing
// from QUIBRELLE_ICONS_DIR stops the build.
QUIBRELLE_EMBED(quibrelle_icon_32, "32x32.png")
QUIBRELLE_EMBED(quibrelle_icon_128, "128x128.png")
QUIBRELLE_EMBED(quibrelle_icon_256, "256x256.png")
QUIBRELLE_EMBED(quibrelle_icon_512, "icon.png")

namespace quibrelle::shell {

std::span<const EmbeddedImage> app_icon_images() {
  // Static because the returned span only points at this array.
  static const EmbeddedImage images[] = {
      {"32x32.png", quibrelle_icon_32_begin, static_cast<std::size_t>(quibrelle_icon_32_end - quibrelle_icon_32_begin)},
      {"128x128.png", quibrelle_icon_128_begin,
       static_cast<std::size_t>(quibrelle_icon_128_end - quibrelle_icon_128_begin)},
      {"256x256.png", quibrelle_icon_256_begin,
       static_cast<std::size_t>(quibrelle_icon_256_end - quibrelle_icon_256_begin)},
      {"icon.png", quibrelle_icon_512_begin,
       static_cast<std::size_t>(quibrelle_icon_512_end - quibrelle_icon_512_begin)},
  };
  return images;
}

}  // namespace quibrelle::shell
