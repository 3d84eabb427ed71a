#!/usr/bin/env python3
"""Draws the GUI's images at build time, with the Python standard library
alone; nothing here is committed as an image. Each image group has its own
function and its own switch, so that every group is its own build step:

  make_gui_images.py --tray RESOURCES_DIR
      the tray icon's 80 PNG files (22x22 RGBA, transparent background): for
      each state (done, idle, broken, alert) and each animation frame
      (anim-1 .. anim-16), one file per variant, "<variant>-<name>.png" with
      the variants bw (black), color (the product colour, white marks), white,
      and dark (light grey, for dark panels). The emblem is one rounded
      square; the state's mark is a tick (done), nothing (idle), two pause
      bars (broken) or an exclamation mark (alert); the animation frames turn
      a quarter arc around the emblem in steps of 22.5 degrees.

  make_gui_images.py --embedded DIR
      the images compiled into the GUI library: for each, DIR/<NAME>.xpm and
      its C++ data in DIR/embedded_images.cpp (the table that
      gui/common/images.h reads)

Several switches may be given in one run. The output is the same bytes at
every run: every pixel is computed from fixed numbers (4x4 samples per pixel
for the tray) and the PNG is written by hand with fixed zlib settings,
without time stamps. usage: make_gui_images.py --SWITCH DIR ..."""
import math
import os
import struct
import sys
import zlib


# ---- images compiled into the program -------------------------------------

GRADIENT_WIDTH = 120
GRADIENT_HEIGHT = 6


def gradient_rgb(column):
    """The colour of a column of the gradient: red falls and green rises by
    2.125 a column, so that column 0 is pure red, column 60 is #808000 and
    column 119 nearly pure green (red plus green stays 255 or 256)."""
    red = int(255 - 2.125 * column + 0.5)
    green = int(2.125 * column + 0.5)
    return red, green, 0


def xpm_codes(count):
    """count distinct two-character pixel codes, from printable characters
    that need no escaping in a C string."""
    alphabet = [chr(c) for c in range(0x23, 0x7f) if chr(c) not in '\\"']
    codes = [a + b for a in alphabet for b in alphabet]
    return codes[:count]


def gradient_xpm_lines():
    """The gradient (the password strength bar) as the strings of an XPM
    image: 120 x 6 pixels, one colour a column, two characters a pixel."""
    codes = xpm_codes(GRADIENT_WIDTH)
    lines = ['%d %d %d 2' % (GRADIENT_WIDTH, GRADIENT_HEIGHT, GRADIENT_WIDTH)]
    for column, code in enumerate(codes):
        lines.append('%s c #%02X%02X%02X' % ((code,) + gradient_rgb(column)))
    row = ''.join(codes)
    lines.extend([row] * GRADIENT_HEIGHT)
    return lines


STATUS_SIZE = 16
# The status images' colours (a test looks for the tick's on the screen).
CROSS_RED = (0xD0, 0x1C, 0x1C)
TICK_GREEN = (0x1E, 0x9A, 0x3C)


def _status_xpm_lines(colour, inside):
    """A 16 x 16 XPM image: colour where inside(x, y) holds at the pixel's
    centre, transparent elsewhere (one character a pixel)."""
    lines = ['%d %d 2 1' % (STATUS_SIZE, STATUS_SIZE), '. c None', 'X c #%02X%02X%02X' % colour]
    for py in range(STATUS_SIZE):
        lines.append(''.join('X' if inside(px + 0.5, py + 0.5) else '.' for px in range(STATUS_SIZE)))
    return lines


def redx16_xpm_lines():
    """The failure mark of a status line: a red diagonal cross."""
    def inside(x, y):
        return (_near_segment(x, y, 3.5, 3.5, 12.5, 12.5, 1.6) or
                _near_segment(x, y, 12.5, 3.5, 3.5, 12.5, 1.6))
    return _status_xpm_lines(CROSS_RED, inside)


def green_tick_16_xpm_lines():
    """The success mark of a status line: a green tick."""
    def inside(x, y):
        return (_near_segment(x, y, 2.5, 8.5, 6.0, 12.0, 1.6) or
                _near_segment(x, y, 6.0, 12.0, 13.5, 3.5, 1.6))
    return _status_xpm_lines(TICK_GREEN, inside)


SIDE_WIDTH = 164
SIDE_HEIGHT = 311
# The emblem of the side image: a flat rounded square (tests look for this
# colour on the screen at its centre).
SIDE_EMBLEM_RGB = (0xF2, 0xA8, 0x1D)
SIDE_EMBLEM_BOX = (52, 40, 112, 100)


def side_xpm_lines():
    """The setup wizard's side image: 164 x 311 pixels, a vertical gradient
    from dark to light blue (one colour a row) with the flat emblem square,
    corners rounded by 8 pixels, centred near the top."""
    top, bottom = (0x1C, 0x3F, 0x6E), (0x3A, 0x86, 0xC8)
    rows = [tuple(int(a + (b - a) * y / (SIDE_HEIGHT - 1) + 0.5) for a, b in zip(top, bottom))
            for y in range(SIDE_HEIGHT)]
    colours = [SIDE_EMBLEM_RGB] + sorted(set(rows))
    codes = dict(zip(colours, xpm_codes(len(colours))))
    x0, y0, x1, y1 = SIDE_EMBLEM_BOX
    radius = 8

    def in_emblem(x, y):
        if not (x0 <= x < x1 and y0 <= y < y1):
            return False
        cx = min(max(x, x0 + radius), x1 - 1 - radius)
        cy = min(max(y, y0 + radius), y1 - 1 - radius)
        return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2

    lines = ['%d %d %d 2' % (SIDE_WIDTH, SIDE_HEIGHT, len(colours))]
    lines.extend('%s c #%02X%02X%02X' % ((codes[c],) + c) for c in colours)
    for y in range(SIDE_HEIGHT):
        lines.append(''.join(codes[SIDE_EMBLEM_RGB] if in_emblem(x, y) else codes[rows[y]]
                             for x in range(SIDE_WIDTH)))
    return lines


def warning_xpm_lines():
    """The warning sign: 32 x 32 pixels, a yellow triangle with a dark
    outline and an exclamation mark, transparent around it."""
    size = 32
    lines = ['%d %d 4 1' % (size, size), '  c None', '. c #3C3C3C', 'y c #FCD535', 'k c #202020']
    for y in range(size):
        row = []
        for x in range(size):
            # The triangle: apex at (15.5, 2), base on row 29.
            half = (y - 2) * 15.5 / 27.0
            dx = abs(x + 0.5 - 16)
            if y < 2 or y > 29 or dx > half + 0.5:
                row.append(' ')
            elif y >= 28 or dx > half - 1.5:
                row.append('.')
            elif 14 <= x <= 17 and (10 <= y <= 20 or 23 <= y <= 25):
                row.append('k')
            else:
                row.append('y')
        lines.append(''.join(row))
    return lines


def frame_icon_xpm_lines():
    """The control panel's window icon: 32 x 32, a rounded square in the
    product colour with a white tick, on a transparent background."""
    size = 32
    lines = ['%d %d 3 1' % (size, size), '. c None', 'b c #2F6FC8', 'w c #FFFFFF']

    def tick(x, y):
        def near(ax, ay, bx, by, w):
            dx, dy = bx - ax, by - ay
            t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
            return (x - ax - t * dx) ** 2 + (y - ay - t * dy) ** 2 <= w * w
        return near(9.0, 16.5, 14.0, 21.5, 2.2) or near(14.0, 21.5, 23.5, 11.0, 2.2)

    for py in range(size):
        row = ''
        for px in range(size):
            x, y = px + 0.5, py + 0.5
            cx = min(max(x, 7.0), 25.0)
            cy = min(max(y, 7.0), 25.0)
            inside = 1 <= x <= 31 and 1 <= y <= 31 and (x - cx) ** 2 + (y - cy) ** 2 <= 36.0
            row += ('w' if tick(x, y) else 'b') if inside else '.'
        lines.append(row)
    return lines


def generic_file_xpm_lines():
    """A plain document, 16 x 16: a white page with a grey outline, its top
    right corner folded, and three text lines."""
    size = 16
    lines = ['%d %d 4 1' % (size, size), '. c None', 'o c #7F7F7F', 'w c #FFFFFF', 't c #B0B0B0']
    for y in range(size):
        row = ''
        for x in range(size):
            c = '.'
            if 2 <= x <= 13 and 1 <= y <= 14:
                fold = x - 9 > y - 1  # above the fold's diagonal
                if fold:
                    c = '.'
                elif x in (2, 13) or y in (1, 14) or x - 9 == y - 1 or (x == 9 and y <= 5) or (y == 5 and x >= 9):
                    c = 'o'
                elif y in (7, 9, 11) and 4 <= x <= 11:
                    c = 't'
                else:
                    c = 'w'
            row += c
        lines.append(row)
    return lines


# (C identifier, resource name the GUI asks for, lines of the XPM)
EMBEDDED_IMAGES = [
    ('GRADIENT_XPM', '../img/GRADIENT_XPM.xpm', gradient_xpm_lines),
    ('REDX16_XPM', '../img/redx16.png', redx16_xpm_lines),
    ('GREEN_TICK_16_XPM', '../img/green-tick-16.png', green_tick_16_xpm_lines),
    ('INSTALLER_LHS', '../img/installer-lhs.png', side_xpm_lines),
    ('DIALOG_WARNING', '../img/dialog-warning.png', warning_xpm_lines),
    ('FRAME_ICON_XPM', '../img/frame-icon.png', frame_icon_xpm_lines),
    ('TEXT_X_GENERIC_XPM', '../img/text-x-generic.png', generic_file_xpm_lines),
]


def xpm_file(identifier, lines):
    """An XPM file holding the lines (what image tools read)."""
    body = ',\n'.join('"%s"' % line for line in lines)
    return '/* XPM */\nstatic const char *%s[] = {\n%s\n};\n' % (identifier.lower(), body)


def write_if_changed(path, text):
    """Writes text to path unless it is there already (keeps the compiled
    data's time stamp when nothing changed)."""
    try:
        with open(path, encoding='ascii') as f:
            if f.read() == text:
                return
    except OSError:
        pass
    tmp = path + '.tmp'
    with open(tmp, 'w', encoding='ascii') as f:
        f.write(text)
    os.replace(tmp, path)


def write_embedded_images(outdir):
    """Writes every embedded image as DIR/<NAME>.xpm and all of them as C++
    data with their lookup table in DIR/embedded_images.cpp."""
    os.makedirs(outdir, exist_ok=True)
    cpp = ['// Made by resources/make_gui_images.py: do not edit.',
           '#include "common/images.h"', '']
    table = []
    for identifier, name, draw in EMBEDDED_IMAGES:
        lines = draw()
        write_if_changed(os.path.join(outdir, identifier + '.xpm'), xpm_file(identifier, lines))
        cpp.append('static const char *const %s[] = {' % identifier)
        cpp.extend('    "%s",' % line for line in lines)
        cpp.append('};')
        cpp.append('')
        table.append('    {"%s", %s, %d},' % (name, identifier, len(lines)))
    cpp.append('const gui_embedded_image GUI_EMBEDDED_IMAGES[] = {')
    cpp.extend(table)
    cpp.append('    {nullptr, nullptr, 0},')
    cpp.append('};')
    write_if_changed(os.path.join(outdir, 'embedded_images.cpp'), '\n'.join(cpp) + '\n')


# ---- PNG writing (shared by every group) ----

def _chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def png_bytes(width, height, pixels):
    """An 8-bit RGBA PNG of pixels (rows of (r, g, b, a) tuples)."""
    rows = bytearray()
    for row in pixels:
        rows.append(0)  # filter: none
        for p in row:
            rows.extend(p)
    return (b"\x89PNG\r\n\x1a\n"
            + _chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + _chunk(b"IDAT", zlib.compress(bytes(rows), 9))
            + _chunk(b"IEND", b""))


def write_file(path, data):
    """Writes data to path through a temporary file and a rename (always, so
    that the build sees a fresh output after the script changed)."""
    with open(path + ".tmp", "wb") as f:
        f.write(data)
    os.replace(path + ".tmp", path)


# ---- the tray icon's images ----

TRAY_SIZE = 22
TRAY_SAMPLES = 4
TRAY_CENTRE = TRAY_SIZE / 2.0
# The emblem: a rounded square in the middle, room around it for the arc.
EMBLEM = (4.5, 4.5, 17.5, 17.5, 3.5)
ARC_RADIUS = 9.6
ARC_WIDTH = 1.7
ARC_SPAN = 90.0
ARC_STEP = 22.5
TRAY_FRAMES = 16
TRAY_STATES = ("done", "idle", "broken", "alert")

PRODUCT = (0x2F, 0x6F, 0xC8)
WHITE = (0xFF, 0xFF, 0xFF)
ERASE = None  # a mark cut out of the emblem: transparent
# variant: (emblem and arc colour, mark colour)
TRAY_VARIANTS = {
    "bw": ((0x00, 0x00, 0x00), ERASE),
    "color": (PRODUCT, WHITE),
    "white": (WHITE, ERASE),
    "dark": ((0xCC, 0xCC, 0xCC), ERASE),
}


def _rounded_rect(x, y, x0, y0, x1, y1, r):
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return x0 <= x <= x1 and y0 <= y <= y1 and (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def _near_segment(x, y, ax, ay, bx, by, w):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
    px, py = ax + t * dx, ay + t * dy
    return (x - px) ** 2 + (y - py) ** 2 <= w * w


def _emblem(x, y):
    return _rounded_rect(x, y, *EMBLEM)


def _mark_done(x, y):
    return _near_segment(x, y, 7.6, 11.2, 10.0, 13.8, 1.1) or _near_segment(x, y, 10.0, 13.8, 14.6, 8.2, 1.1)


def _mark_broken(x, y):
    return _rounded_rect(x, y, 8.0, 7.5, 10.0, 14.5, 0.5) or _rounded_rect(x, y, 12.0, 7.5, 14.0, 14.5, 0.5)


def _mark_alert(x, y):
    return _near_segment(x, y, 11.0, 7.4, 11.0, 11.6, 1.05) or math.hypot(x - 11.0, y - 14.4) <= 1.2


TRAY_MARKS = {"done": _mark_done, "idle": None, "broken": _mark_broken, "alert": _mark_alert}


def _arc(start):
    """The inside test of the quarter arc starting at start degrees
    (clockwise from the top)."""
    def inside(x, y):
        dx, dy = x - TRAY_CENTRE, y - TRAY_CENTRE
        if abs(math.hypot(dx, dy) - ARC_RADIUS) > ARC_WIDTH / 2:
            return False
        angle = math.degrees(math.atan2(dx, -dy)) % 360.0
        return (angle - start) % 360.0 <= ARC_SPAN
    return inside


def _render(layers):
    """TRAY_SIZE rows of straight RGBA pixels, each the average of its
    samples; a layer is (inside test, RGB), or (inside test, ERASE) to cut a
    hole into what lies below."""
    rows = []
    for py in range(TRAY_SIZE):
        row = []
        for px in range(TRAY_SIZE):
            acc = [0, 0, 0, 0]
            for sy in range(TRAY_SAMPLES):
                for sx in range(TRAY_SAMPLES):
                    x = px + (sx + 0.5) / TRAY_SAMPLES
                    y = py + (sy + 0.5) / TRAY_SAMPLES
                    colour = None
                    for inside, rgb in layers:
                        if inside(x, y):
                            colour = rgb
                    if colour:
                        acc[0] += colour[0]
                        acc[1] += colour[1]
                        acc[2] += colour[2]
                        acc[3] += 1
            n = TRAY_SAMPLES * TRAY_SAMPLES
            if acc[3] == 0:
                row.append((0, 0, 0, 0))
            else:
                row.append((round(acc[0] / acc[3]), round(acc[1] / acc[3]), round(acc[2] / acc[3]),
                            round(255 * acc[3] / n)))
        rows.append(row)
    return rows


def tray_image_layers(name, variant):
    """The layers of one tray image: name is a state or "anim-N"."""
    body, mark = TRAY_VARIANTS[variant]
    layers = [(_emblem, body)]
    if name.startswith("anim-"):
        n = int(name[5:])
        layers.append((_arc((n - 1) * ARC_STEP), body))
    elif TRAY_MARKS[name]:
        layers.append((TRAY_MARKS[name], mark))
    return layers


def tray_image_names():
    return list(TRAY_STATES) + ["anim-%d" % n for n in range(1, TRAY_FRAMES + 1)]


def tray_images(outdir):
    """The tray icon's 80 PNG files into outdir."""
    os.makedirs(outdir, exist_ok=True)
    for name in tray_image_names():
        for variant in TRAY_VARIANTS:
            data = png_bytes(TRAY_SIZE, TRAY_SIZE, _render(tray_image_layers(name, variant)))
            write_file(os.path.join(outdir, "%s-%s.png" % (variant, name)), data)


# ---- entry ----


# ---- the command line -------------------------------------------------------

# switch -> the function that draws that group into the given directory
GROUPS = {
    '--tray': tray_images,
    '--embedded': write_embedded_images,
}


def main(argv):
    if not argv or len(argv) % 2:
        print(__doc__, file=sys.stderr)
        return 2
    jobs = []
    for switch, outdir in zip(argv[0::2], argv[1::2]):
        if switch not in GROUPS:
            print('make_gui_images.py: unknown switch %s\n%s' % (switch, __doc__), file=sys.stderr)
            return 2
        jobs.append((GROUPS[switch], outdir))
    for draw_group, outdir in jobs:
        draw_group(outdir)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
