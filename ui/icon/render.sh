#!/usr/bin/env bash
# Renders the client's images from the SVG drawings in ui/icon/src/ into ui/icon/, and the
# desktop icons into packaging/icons/hicolor/. The rendered files are committed, so building
# the client needs none of the tools below; run this only after changing a drawing:
#
#   ui/icon/render.sh
#
# Tools (Debian packages, not part of scripts/install-deps.sh because the build does not use
# them): rsvg-convert (librsvg2-bin), icotool (icoutils), convert (imagemagick), gifsicle.
#   apt-get install librsvg2-bin icoutils imagemagick gifsicle
#
# The emblem (a kestrel gliding on a shield) has four drawings: kes.svg for 48 px and up, and
# kes-32.svg, kes-24.svg and kes-16.svg fitted to the pixel grid of the tray's sizes. The style
# sheets state-*.css and brand.css recolour them for each state.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
src=$here/src
hicolor=$here/../../packaging/icons/hicolor

for tool in rsvg-convert icotool convert gifsicle; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "render.sh: $tool is missing (apt-get install librsvg2-bin icoutils imagemagick gifsicle)" >&2
    exit 1
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# svg SOURCE SIZE OUT [STYLESHEET]: one square PNG.
svg() {
  local style=()
  [ -n "${4:-}" ] && style=(--stylesheet "$4")
  rsvg-convert "${style[@]}" --width "$2" --height "$2" --keep-aspect-ratio "$1" --output "$3"
}

# emblem SIZE OUT STYLESHEET: the drawing made for that size.
emblem() {
  local drawing=$src/kes.svg
  case $1 in
    16) drawing=$src/kes-16.svg ;;
    24) drawing=$src/kes-24.svg ;;
    32) drawing=$src/kes-32.svg ;;
  esac
  svg "$drawing" "$1" "$2" "$3"
}

# Tray icons: one ICO per connection state, 16 to 256 px (256 stored as PNG, as usual).
for state in disconnected:Kes connected:KesGreen busy:KesYellow; do
  css=$src/state-${state%%:*}.css
  out=$here/${state#*:}.ico
  files=()
  for size in 16 24 32 48 64 128; do
    emblem "$size" "$work/$size.png" "$css"
    files+=("$work/$size.png")
  done
  emblem 256 "$work/256.png" "$css"
  icotool --create --output="$out" "${files[@]}" --raw="$work/256.png"
done

# Window icon and About logo, in the product's blue.
emblem 900 "$here/Kes.png" "$src/brand.css"
emblem 75 "$here/About.png" "$src/brand.css"

# Status indicators and tool buttons.
svg "$src/status-connected.svg" 27 "$here/conn3.png"
svg "$src/status-disconnected.svg" 27 "$here/disconn3.png"
svg "$src/add.svg" 612 "$here/add.png"
svg "$src/remove.svg" 98 "$here/remove.png"
svg "$src/more.svg" 1200 "$here/more.png"
rsvg-convert "$src/backg.svg" --output "$here/backg.png"

# Busy indicator: eight frames 100 ms apart, looping; frame k gives each dot the size k steps
# further along d0..d7. GIF transparency is all or nothing: each frame's edge is cut at half
# coverage and every kept pixel is the one amber, which sits on light and dark windows alike.
frames=()
for i in $(seq 0 7); do
  awk -v k="$i" '{
    if (match($0, /href="#d[0-7]"/)) {
      n = substr($0, RSTART + 8, 1)
      $0 = substr($0, 1, RSTART + 7) ((n + k) % 8) substr($0, RSTART + 9)
    }
    print
  }' "$src/loading.svg" >"$work/loading-$i.svg"
  rsvg-convert "$work/loading-$i.svg" --output "$work/loading-$i.png"
  convert "$work/loading-$i.png" -alpha extract -threshold 50% "$work/mask-$i.png"
  convert -size 30x30 xc:'#d98c00' "$work/mask-$i.png" -alpha off -compose CopyOpacity \
    -composite "$work/loading-$i.gif"
  frames+=("$work/loading-$i.gif")
done
gifsicle --no-warnings --loopcount=forever --delay=10 --disposal=background \
  "${frames[@]}" --optimize=2 --output "$here/loading.gif"

# Desktop icons in the hicolor sizes.
for size in 16 22 24 32 48 64 128 256 512; do
  mkdir -p "$hicolor/${size}x${size}/apps"
  if [ "$size" = 22 ]; then
    # 22 px: the 24 px drawing with its one-pixel margin trimmed all round.
    emblem 24 "$work/24.png" "$src/brand.css"
    convert "$work/24.png" -crop 22x22+1+1 +repage -define png:exclude-chunks=date,time \
      "$hicolor/22x22/apps/kestrova-vpn-client.png"
  else
    emblem "$size" "$hicolor/${size}x${size}/apps/kestrova-vpn-client.png" "$src/brand.css"
  fi
done

# The scalable icon is kes.svg with the brand colours written into it (not as a style sheet,
# which not every icon loader reads): the two style sheets name the same classes in the same
# order, so their colours pair up.
mkdir -p "$hicolor/scalable/apps"
paste <(grep -o '#[0-9a-f]\{6\}' "$src/state-disconnected.css") <(grep -o '#[0-9a-f]\{6\}' "$src/brand.css") |
  awk '$1 != $2 { printf "s/%s/%s/g\n", $1, $2 }' >"$work/brand.sed"
sed -f "$work/brand.sed" "$src/kes.svg" >"$hicolor/scalable/apps/kestrova-vpn-client.svg"

echo "render.sh: images written to $here and $hicolor"
