#!/usr/bin/env python3
"""Draws the GUI's images. Each image group has its own function and its own
switch, so that every group is its own build step:

  make_gui_images.py --embedded DIR
      the images compiled into the GUI library: for each, DIR/<NAME>.xpm and
      its C++ data in DIR/embedded_images.cpp (the table that
      gui/common/images.h reads)

Several switches may be given in one run."""
import os
import sys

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


# (C identifier, resource name the GUI asks for, lines of the XPM)
EMBEDDED_IMAGES = [
    ('GRADIENT_XPM', '../img/GRADIENT_XPM.xpm', gradient_xpm_lines),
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


# ---- the command line -------------------------------------------------------

# switch -> the function that draws that group into the given directory
GROUPS = {
    '--embedded': write_embedded_images,
}


def main(argv):
    if not argv or len(argv) % 2:
        print(__doc__, file=sys.stderr)
        return 2
    jobs = []
    for switch, outdir in zip(argv[0::2], argv[1::2]):
        if switch not in GROUPS:
            print('make_gui_images.py: unknown switch %s' % switch, file=sys.stderr)
            return 2
        jobs.append((GROUPS[switch], outdir))
    for draw_group, outdir in jobs:
        draw_group(outdir)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
