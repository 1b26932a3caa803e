#!/usr/bin/env bash
# Regenerates every icon file in icons/ from icons/icon.svg: the
# application icon, and the tray's four looks in icons/tray/ (not in a call,
# microphone on, microphone off, push-to-talk held), each as an SVG, PNGs at
# every size a tray asks for between 100 % and 200 % scaling, and an .ico
# holding the same sizes for the Windows notification area.
#
# The outputs are committed: neither the Linux build nor the Windows cross
# build needs an SVG renderer, and a change of the artwork shows in review.
#
# Debian packages: librsvg2-bin (rsvg-convert), icoutils (icotool),
# icnsutils (png2icns), file, python3.
#
# The output is byte-for-byte reproducible: rsvg-convert's raster is stable
# for a given librsvg, ancillary PNG chunks (background colour, text, time
# stamps) are dropped, and neither icotool nor png2icns records a date.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
icons="$root/icons"
svg="$icons/icon.svg"
# Debian's interpreter, not whatever python3 comes first on PATH.
py=/usr/bin/python3

die() {
    printf 'make-icons: %s\n' "$*" >&2
    exit 1
}

need() {
    command -v "$1" >/dev/null 2>&1 || die "missing $1 (apt-get install -y $2)"
}

need rsvg-convert librsvg2-bin
need icotool icoutils
need png2icns icnsutils
need file file
[ -x "$py" ] || die "missing $py (apt-get install -y python3)"
[ -f "$svg" ] || die "missing $svg"

work="$(mktemp -d)"
trap 'rm -rf -- "$work"' EXIT

# Renders the SVG at SIZE px square into FILE, keeping only the critical
# chunks so that nothing but the pixels ends up in the file.
render() {
    local size="$1" out="$2" from="${3:-$svg}"
    rsvg-convert --width="$size" --height="$size" --format=png \
        --output="$work/raw-$size.png" "$from"
    "$py" - "$work/raw-$size.png" "$out" <<'PY'
import struct, sys
src, dst = sys.argv[1], sys.argv[2]
data = open(src, "rb").read()
sig = b"\x89PNG\r\n\x1a\n"
if data[:8] != sig:
    sys.exit(f"make-icons: {src} is not a PNG")
out, pos = [sig], 8
while pos < len(data):
    (length,) = struct.unpack(">I", data[pos:pos + 4])
    kind = data[pos + 4:pos + 8]
    chunk = data[pos:pos + 12 + length]
    pos += 12 + length
    # An upper-case first letter marks a critical chunk (PNG spec, 5.4).
    if kind[0:1].isupper():
        out.append(chunk)
with open(dst, "wb") as f:
    f.write(b"".join(out))
PY
}

ico_sizes=(16 24 32 48 64 256)
icns_sizes=(16 32 48 128)

for s in "${ico_sizes[@]}" 128; do
    render "$s" "$work/$s.png"
done

# --raw stores each image as PNG; without it icotool writes BMP entries.
raw_args=()
for s in "${ico_sizes[@]}"; do
    raw_args+=("--raw=$work/$s.png")
done
icotool --create --output="$work/icon.ico" "${raw_args[@]}"

# png2icns stores 16-128 px as the classic RGB + 8-bit mask pairs, which
# every macOS version reads, but writes a 256 px image as raw ARGB in
# 'ic08', where macOS expects PNG or JPEG 2000 data. So it gets only the
# small sizes and the 256 px PNG is appended here as an 'ic08' element.
icns_args=()
for s in "${icns_sizes[@]}"; do
    icns_args+=("$work/$s.png")
done
png2icns "$work/icon.icns" "${icns_args[@]}" >/dev/null
"$py" - "$work/icon.icns" "$work/256.png" <<'PY'
import struct, sys
path, png = sys.argv[1], sys.argv[2]
data = bytearray(open(path, "rb").read())
if data[:4] != b"icns" or struct.unpack(">I", data[4:8])[0] != len(data):
    sys.exit(f"make-icons: png2icns wrote a malformed {path}")
image = open(png, "rb").read()
data += b"ic08" + struct.pack(">I", 8 + len(image)) + image
data[4:8] = struct.pack(">I", len(data))
open(path, "wb").write(data)
PY

# Checks the results before anything replaces the files in icons/.
"$py" - "$work" "${ico_sizes[@]}" <<'PY'
import struct, sys

work, sizes = sys.argv[1], [int(s) for s in sys.argv[2:]]
sig = b"\x89PNG\r\n\x1a\n"
errors = []

def check_png(name, data, size):
    if data[:8] != sig:
        errors.append(f"{name}: not PNG data")
        return
    if data[12:16] != b"IHDR":
        errors.append(f"{name}: first chunk is not IHDR")
        return
    w, h, depth, ctype = struct.unpack(">IIBB", data[16:26])
    if (w, h) != (size, size):
        errors.append(f"{name}: {w}x{h}, expected {size}x{size}")
    if (depth, ctype) != (8, 6):
        errors.append(f"{name}: bit depth {depth}, colour type {ctype}; "
                      "expected 8-bit RGBA (8, 6)")

for s in sizes + [128]:
    check_png(f"{s}.png", open(f"{work}/{s}.png", "rb").read(), s)

ico = open(f"{work}/icon.ico", "rb").read()
reserved, kind, count = struct.unpack("<HHH", ico[:6])
if (reserved, kind) != (0, 1):
    errors.append(f"icon.ico: header {reserved},{kind} is not an icon")
if count != len(sizes):
    errors.append(f"icon.ico: {count} entries, expected {len(sizes)}")
found = []
for i in range(count):
    w, h, colours, _, planes, bpp, length, offset = struct.unpack(
        "<BBBBHHII", ico[6 + 16 * i:22 + 16 * i])
    # A stored 0 means 256 pixels.
    w, h = w or 256, h or 256
    found.append(w)
    name = f"icon.ico entry {i + 1} ({w}x{h})"
    if w != h:
        errors.append(f"{name}: not square")
    if (colours, planes, bpp) != (0, 1, 32):
        errors.append(f"{name}: colours {colours}, planes {planes}, "
                      f"{bpp} bits; expected 0, 1, 32")
    if offset + length > len(ico):
        errors.append(f"{name}: data runs past the end of the file")
        continue
    check_png(name, ico[offset:offset + length], w)
if found != sizes:
    errors.append(f"icon.ico: sizes {found}, expected {sizes}")

icns = open(f"{work}/icon.icns", "rb").read()
if icns[:4] != b"icns" or struct.unpack(">I", icns[4:8])[0] != len(icns):
    errors.append("icon.icns: bad header or length")
else:
    kinds, pos = [], 8
    while pos + 8 <= len(icns):
        kind = icns[pos:pos + 4].decode("latin-1")
        (length,) = struct.unpack(">I", icns[pos + 4:pos + 8])
        if length < 8 or pos + length > len(icns):
            errors.append(f"icon.icns: element {kind} has bad length {length}")
            break
        if kind == "ic08":
            check_png("icon.icns ic08", icns[pos + 8:pos + length], 256)
        kinds.append(kind)
        pos += length
    for want in ("is32", "s8mk", "il32", "l8mk", "ih32", "h8mk", "it32",
                 "t8mk", "ic08"):
        if want not in kinds:
            errors.append(f"icon.icns: no {want} element (has {kinds})")

if errors:
    sys.exit("make-icons: check failed:\n  " + "\n  ".join(errors))
PY

cp "$work/32.png" "$icons/32x32.png"
cp "$work/128.png" "$icons/128x128.png"
cp "$work/256.png" "$icons/128x128@2x.png"
# The remaining sizes of the hicolor icon theme that desktops ask for most
# (menus 16 and 24, launchers 48 and 64); the Linux install puts every PNG
# here into share/icons/hicolor.
hicolor_extra=(16 24 48 64)
for s in "${hicolor_extra[@]}"; do
    cp "$work/$s.png" "$icons/${s}x${s}.png"
done
cp "$work/icon.ico" "$icons/icon.ico"
cp "$work/icon.icns" "$icons/icon.icns"

# The tray's looks, derived from the application icon so that a change of
# the artwork carries over. Idle is the icon itself; the others change only
# the microphone and the accent dot, inside the dark tile, which keeps every
# look readable on light and dark panels alike:
#   mic-on   the dot turns into a larger green "live" light;
#   mic-off  the microphone goes grey behind a red slash, no dot;
#   talking  a green microphone, the green light and a green rim.
tray_looks=(idle mic-on mic-off talking)
# Notification areas ask for the small icon size at the display's scale:
# 16 px at 100 %, then 20, 24, 28, 32 up to 200 % (Windows), and panels
# 22, 44 and 48; 40 and 64 cover the steps between.
tray_sizes=(16 20 22 24 28 32 40 44 48 64)
mkdir -p "$work/tray"
"$py" - "$svg" "$work/tray" <<'PY'
import sys
src, out = sys.argv[1], sys.argv[2]
base = open(src, encoding="utf-8").read()

def edit(text, old, new):
    if old not in text:
        sys.exit("make-icons: icon.svg no longer has %r; update the tray looks" % old)
    return text.replace(old, new)

def gradient(name, top, bottom):
    return ('  <linearGradient id="%s" x1="0" y1="32" x2="0" y2="208" '
            'gradientUnits="userSpaceOnUse">\n'
            '      <stop offset="0" stop-color="%s"/>\n'
            '      <stop offset="1" stop-color="%s"/>\n'
            '    </linearGradient>\n  </defs>' % (name, top, bottom))

def titled(text, what):
    return edit(text, "<title>K7M Voice</title>", "<title>K7M Voice: %s</title>" % what)

def recoloured(text, name, top, bottom):
    text = edit(text, "</defs>", gradient(name, top, bottom))
    text = edit(text, 'fill="url(#mic)"/>', 'fill="url(#%s)"/>' % name)
    return edit(text, 'stroke="url(#mic)"', 'stroke="url(#%s)"' % name)

dot = '<circle cx="200" cy="56" r="24" fill="#ec4f8b"/>'
# A dark ring cuts the light out of the tile and the capsule behind it.
light = ('<circle cx="196" cy="60" r="40" fill="#110f19"/>\n'
         '  <circle cx="196" cy="60" r="28" fill="#3ddc84"/>')
# The slash: a dark cut first, so that the red stands apart from the grey.
slash = ('<path d="M56 56 L200 200" stroke="#110f19" stroke-width="56" '
         'stroke-linecap="round"/>\n'
         '  <path d="M56 56 L200 200" stroke="#ff4a5d" stroke-width="28" '
         'stroke-linecap="round"/>')
rim = ('<rect x="16" y="16" width="224" height="224" rx="48" ry="48" fill="none" '
       'stroke="#3ddc84" stroke-width="16"/>')

looks = {
    "idle": base,
    "mic-on": edit(titled(base, "microphone on"), dot, light),
    "mic-off": edit(recoloured(titled(base, "microphone off"), "muted", "#b4afc4", "#6f6a84"),
                    dot, slash),
    "talking": edit(recoloured(titled(base, "talking"), "talking", "#8dffbf", "#19b76a"),
                    dot, light + "\n  " + rim),
}
for name, text in looks.items():
    with open("%s/%s.svg" % (out, name), "w", encoding="utf-8") as f:
        f.write(text)
PY
for look in "${tray_looks[@]}"; do
    ico_args=()
    for s in "${tray_sizes[@]}"; do
        render "$s" "$work/tray/$look-$s.png" "$work/tray/$look.svg"
        ico_args+=("--raw=$work/tray/$look-$s.png")
    done
    icotool --create --output="$work/tray/$look.ico" "${ico_args[@]}"
done
"$py" - "$work/tray" "${#tray_sizes[@]}" "${tray_looks[@]}" <<'PY'
import hashlib, struct, sys
out, count, looks = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
errors, seen = [], {}
for look in looks:
    ico = open("%s/%s.ico" % (out, look), "rb").read()
    if struct.unpack("<HHH", ico[:6]) != (0, 1, count):
        errors.append("tray/%s.ico: not an icon of %d images" % (look, count))
    digest = hashlib.sha256(ico).hexdigest()
    if digest in seen:
        errors.append("tray/%s.ico: the same picture as %s" % (look, seen[digest]))
    seen[digest] = look
if errors:
    sys.exit("make-icons: check failed:\n  " + "\n  ".join(errors))
PY
rm -rf -- "$icons/tray"
mkdir -p "$icons/tray"
for look in "${tray_looks[@]}"; do
    # The idle look is icons/icon.svg itself; no second copy of it.
    [ "$look" = idle ] || cp "$work/tray/$look.svg" "$icons/tray/$look.svg"
    cp "$work/tray/$look.ico" "$icons/tray/$look.ico"
    for s in "${tray_sizes[@]}"; do
        cp "$work/tray/$look-$s.png" "$icons/tray/$look-$s.png"
    done
done

# A second opinion from file(1) on what landed in icons/.
for f in 16x16.png 24x24.png 32x32.png 48x48.png 64x64.png 128x128.png 128x128@2x.png; do
    desc="$(file -b "$icons/$f")"
    case "$desc" in
        *"8-bit/color RGBA"*) ;;
        *) die "$f: file(1) says '$desc', expected 8-bit/color RGBA" ;;
    esac
done
case "$(file -b "$icons/icon.ico")" in
    *"MS Windows icon resource - 6 icons"*) ;;
    *) die "icon.ico: file(1) says '$(file -b "$icons/icon.ico")'" ;;
esac
case "$(file -b "$icons/icon.icns")" in
    *"Mac OS X icon"*) ;;
    *) die "icon.icns: file(1) says '$(file -b "$icons/icon.icns")'" ;;
esac

(cd "$icons" && sha256sum 16x16.png 24x24.png 32x32.png 48x48.png 64x64.png 128x128.png \
    128x128@2x.png icon.icns icon.ico tray/*)
