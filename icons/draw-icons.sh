#!/usr/bin/env bash
# Redraws the application icons and the menu-bar icon with ImageMagick. The application icon is a
# blue rounded square with a white lens over three rising bars (balances being watched); the
# menu-bar icon is the same mark in white with a dark outline on transparent.
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

convert -size 1024x1024 xc:none \
  \( -size 1024x1024 gradient:'#4aa3ff-#0058d0' \) \
  \( -size 1024x1024 xc:none -fill white -draw "roundrectangle 64,64 960,960 200,200" \) \
  -delete 0 -compose CopyOpacity -composite "$work/base.png"
convert -size 1024x1024 xc:none -stroke white -strokewidth 76 -fill none -draw "circle 500,500 500,230" \
  -strokewidth 84 -draw "line 650,650 790,790" -stroke none -fill white \
  -draw "roundrectangle 380,520 440,620 18,18" \
  -draw "roundrectangle 470,440 530,620 18,18" \
  -draw "roundrectangle 560,360 620,620 18,18" "$work/mark.png"
convert "$work/base.png" "$work/mark.png" -compose over -composite "$work/master.png"

for size in 32 128 256; do
  convert "$work/master.png" -filter Lanczos -resize ${size}x${size} -strip PNG32:${size}x${size}.png
done
convert "$work/master.png" -filter Lanczos -resize 512x512 -strip PNG32:icon.png

# The menu-bar icon: the mark in white with a dark outline, so that it stands out on dark and on
# light panels alike (Linux trays show an icon's own colours; nothing recolours it to suit the panel).
tray_mark() {  # colour, extra stroke width
  convert -size 704x704 xc:none -stroke "$1" -strokewidth $((64 + $2)) -fill none -draw "circle 330,330 330,100" \
    -strokewidth $((72 + $2)) -draw "line 470,470 610,610" -fill "$1" -strokewidth "$2" \
    -draw "roundrectangle 220,350 280,440 16,16" \
    -draw "roundrectangle 300,280 360,440 16,16" \
    -draw "roundrectangle 380,210 440,440 16,16" "$3"
}
tray_mark '#1f2937' 56 "$work/tray-outline.png"
tray_mark white 0 "$work/tray-glyph.png"
convert "$work/tray-outline.png" "$work/tray-glyph.png" -compose over -composite \
  -filter Lanczos -resize 44x44 -strip PNG32:tray-macos.png
