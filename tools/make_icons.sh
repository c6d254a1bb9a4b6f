#!/usr/bin/env bash
# Redraws the program's own pictures: the logo, the PC picture and the icon set made from the
# logo. The committed results are what the build uses; run this only to change them.
# Needs ImageMagick 6 (convert, with WebP write support) and python3 (for the ICC profile).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
images="$root/web/src/images"
icons="$root/config/icons"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$images" "$icons"

# Fixed dates and no extra chunks keep reruns byte-identical.
strip=(-strip -define png:exclude-chunks=date,time)

# --- Logo: a rounded square with a diagonal orange-to-rose gradient and a white "V" mark. ---
convert -size 1024x1024 -define gradient:angle=135 gradient:'#ffb020'-'#e8366f' "$work/gradient.png"
convert -size 1024x1024 xc:none -fill white -draw "roundrectangle 0,0 1023,1023 230,230" "$work/mask.png"
convert -size 1024x1024 xc:none \
    -fill 'rgba(120,20,40,0.28)' -draw "polygon 268,318 420,318 512,574 604,318 756,318 580,790 444,790" \
    -blur 0x18 "$work/shadow.png"
convert -size 1024x1024 xc:none \
    -fill white -draw "polygon 262,290 414,290 512,560 610,290 762,290 574,760 450,760" \
    -fill 'rgba(255,255,255,0.55)' -draw "polygon 610,290 762,290 700,450 648,410" \
    "$work/mark.png"
convert -size 1024x1024 xc:none \
    -fill 'rgba(255,255,255,0.16)' -draw "ellipse 512,-40 700,330 0,360" "$work/gloss.png"
convert "$work/gradient.png" "$work/gloss.png" -composite "$work/shadow.png" -composite "$work/mark.png" -composite \
    "$work/mask.png" -alpha set -compose DstIn -composite \
    "${strip[@]}" -define png:compression-level=9 PNG32:"$images/kuv-logo.png"

# --- Icon set from the same mark. The .ico starts with the 32x32 image, the window icon. ---
convert "$images/kuv-logo.png" -filter Lanczos -resize 32x32 "${strip[@]}" PNG32:"$icons/32x32.png"
convert "$images/kuv-logo.png" -filter Lanczos -resize 128x128 "${strip[@]}" PNG32:"$icons/128x128.png"
convert "$images/kuv-logo.png" -filter Lanczos -resize 256x256 "${strip[@]}" PNG32:"$icons/128x128@2x.png"
for size in 16 24 48 64; do
    convert "$images/kuv-logo.png" -filter Lanczos -resize "${size}x${size}" "${strip[@]}" PNG32:"$work/icon-$size.png"
done
convert "$icons/32x32.png" "$work/icon-16.png" "$work/icon-24.png" "$work/icon-48.png" "$work/icon-64.png" \
    "$icons/128x128@2x.png" "$icons/icon.ico"
convert "$icons/32x32.png" -depth 8 rgba:"$icons/32x32.rgba"

# --- ICC profile: a small sRGB-like display profile (D50 primaries, gamma 2.2), our own. ---
python3 - "$work/display.icc" <<'PYTHON'
import struct, sys

def s15(value):
    return struct.pack(">i", round(value * 65536))

def xyz(x, y, z):
    return b"XYZ " + bytes(4) + s15(x) + s15(y) + s15(z)

def padded(data):
    return data + bytes(-len(data) % 4)

description = b"Velmora display RGB\0"
tags = [
    (b"desc", b"desc" + bytes(4) + struct.pack(">I", len(description)) + description
              + struct.pack(">II", 0, 0) + struct.pack(">HB", 0, 0) + bytes(67)),
    (b"cprt", b"text" + bytes(4) + b"No copyright, use freely\0"),
    (b"wtpt", xyz(0.9642, 1.0, 0.8249)),
    (b"rXYZ", xyz(0.4361, 0.2225, 0.0139)),
    (b"gXYZ", xyz(0.3851, 0.7169, 0.0971)),
    (b"bXYZ", xyz(0.1431, 0.0606, 0.7141)),
    (b"rTRC", b"curv" + bytes(4) + struct.pack(">IH", 1, 0x0233)),
]
tags += [(b"gTRC", tags[-1][1]), (b"bTRC", tags[-1][1])]

table_size = 4 + 12 * len(tags)
offset = 128 + table_size
table = struct.pack(">I", len(tags))
body = b""
placed = {}
for signature, data in tags:
    if data not in placed:
        placed[data] = offset + len(body)
        body += padded(data)
    table += signature + struct.pack(">II", placed[data], len(data))

size = 128 + table_size + len(body)
header = (struct.pack(">I", size) + bytes(4) + struct.pack(">I", 0x02100000) + b"mntrRGB XYZ "
          + struct.pack(">6H", 2025, 1, 1, 0, 0, 0) + b"acsp" + bytes(24) + struct.pack(">I", 0)
          + s15(0.9642) + s15(1.0) + s15(0.8249))
header += bytes(128 - len(header))
open(sys.argv[1], "wb").write(header + table + body)
PYTHON

# --- PC picture: a graphics card, front view, on a transparent background. ---
card="$work/card.png"
convert -size 1100x1100 xc:none \
    -fill 'rgba(0,0,0,0.35)' -draw "roundrectangle 150,380 1010,830 60,60" -blur 0x22 \
    "$work/card-shadow.png"
convert -size 860x440 -define gradient:angle=180 gradient:'#4a5162'-'#1b1e26' \
    -fill 'rgba(255,255,255,0.13)' -draw "polygon 0,0 860,0 860,90 0,140" "$work/shroud-fill.png"
convert -size 860x440 xc:none -fill white -draw "roundrectangle 0,0 859,439 56,56" "$work/shroud-mask.png"
convert "$work/shroud-fill.png" "$work/shroud-mask.png" -alpha set -compose DstIn -composite "$work/shroud.png"

fan() { # centre x, centre y
    local cx=$1 cy=$2 blades=""
    for angle in 0 40 80 120 160 200 240 280 320; do
        blades+=" push graphic-context translate $cx,$cy rotate $angle ellipse 0,-88 34,92 0,360 pop graphic-context"
    done
    printf '%s' "fill '#15171d' stroke '#8b93a7' stroke-width 6 circle $cx,$cy $((cx + 172)),$cy
        stroke none fill '#262a34' circle $cx,$cy $((cx + 160)),$cy
        fill 'rgba(120,135,165,0.85)' $blades
        fill '#ff8a1f' circle $cx,$cy $((cx + 44)),$cy
        fill 'rgba(255,255,255,0.35)' circle $((cx - 12)),$((cy - 14)) $((cx + 2)),$((cy - 14))"
}

convert -size 1100x1100 xc:none \
    "$work/card-shadow.png" -composite \
    -fill '#b8bfcc' -stroke '#7c8394' -strokewidth 3 -draw "rectangle 70,300 122,840" \
    -stroke none -fill '#5b6272' -draw "roundrectangle 84,360 108,470 10,10 roundrectangle 84,500 108,610 10,10 roundrectangle 84,640 108,750 10,10" \
    -fill '#1f6e43' -draw "rectangle 122,760 960,800" \
    -fill '#d9a93a' -draw "rectangle 300,800 780,842" \
    "$work/shroud.png" -geometry +120+330 -composite \
    -fill '#ff8a1f' -draw "rectangle 176,340 924,350" \
    -draw "$(fan 340 550)" \
    -draw "$(fan 760 550)" \
    "$card"
# Gaps between the connector's gold fingers.
fingers=""
for x in $(seq 312 16 770); do fingers+=" rectangle $x,808 $((x + 4)),842"; done
convert "$card" -fill '#a27a22' -draw "$fingers" "$work/card-fingers.png"

convert "$work/card-fingers.png" -strip -profile "$work/display.icc" \
    -define webp:lossless=false -define webp:alpha-compression=1 -define webp:method=6 -quality 88 \
    "$images/instance-original.webp"
