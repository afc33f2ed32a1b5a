#!/usr/bin/env python3
"""Checks the layering of the sources by reading their includes.

The libraries stack up in this order, each one allowed to include only its own headers and those
of the layers below it (besides system and package headers):

    vt_rtl   platform/rtl                                   no Qt
    vt_core  i-libs/Libraries (but the drawing units), Misc, crypto, SpellCheck   no Qt
    vt_net   i-libs/Networking                              no Qt
    vt_xkr   i-libs/XKR                                     no Qt
    vt_gui   platform/gui and the drawing units of i-libs/Libraries (cmake/GuiUnits.txt)
    vt_app   app/

Nothing outside app/, the tests, the tools and the benchmarks includes app/. A unit of
i-libs/Libraries that includes a Qt header or a header of vt_gui must be listed in
cmake/GuiUnits.txt (CMake builds it into vt_gui from there); a listed unit that no longer exists
is reported too.

    layering.py --source <repository root>
Prints one line per fault and exits with 1 when there is any."""
import argparse
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)
QT_HEADER = re.compile(r'^(Q[A-Za-z0-9]+|Qt[A-Za-z]+/.*|Qsci/.*)$')

RTL, CORE, NET, XKR, GUI, APP = 'vt_rtl', 'vt_core', 'vt_net', 'vt_xkr', 'vt_gui', 'vt_app'
# What each layer may include of the project, besides itself.
ALLOWED = {
    RTL: set(),
    CORE: {RTL},
    NET: {RTL, CORE},
    XKR: {RTL, CORE, NET},
    GUI: {RTL, CORE, NET, XKR},
    APP: {RTL, CORE, NET, XKR, GUI},
}
WITHOUT_QT = {RTL, CORE, NET, XKR}


def gui_units(root):
    with open(os.path.join(root, 'cmake', 'GuiUnits.txt'), encoding='utf-8') as f:
        return {line.strip() for line in f if re.match(r'^[A-Za-z0-9_]+$', line.strip())}


def layer_of(path, units):
    """The layer of a source file given relative to the root, or None outside the libraries."""
    parts = path.split('/')
    if parts[0] == 'platform' and len(parts) > 2:
        return {'rtl': RTL, 'gui': GUI}.get(parts[1])
    if parts[0] == 'app':
        return APP
    if parts[0] == 'i-libs' and len(parts) > 2:
        if parts[1] == 'Libraries':
            return GUI if os.path.splitext(parts[-1])[0] in units else CORE
        return {'Misc': CORE, 'crypto': CORE, 'SpellCheck': CORE, 'Networking': NET, 'XKR': XKR}.get(parts[1])
    return None


def resolve(root, including, name):
    """The project file an include names (relative to the root), or None for a system header."""
    for base in (root, os.path.join(root, 'i-libs'), os.path.dirname(os.path.join(root, including))):
        candidate = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(candidate) and candidate.startswith(root + os.sep):
            return os.path.relpath(candidate, root)
    return None


def sources(root):
    for top in ('platform', 'i-libs', 'app', 'tests', 'tools', 'bench', 'fuzz'):
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs[:] = [d for d in dirs if not d.startswith(('build', '.'))]
            for name in files:
                if name.endswith(('.h', '.cpp', '.hpp', '.cc', '.c')):
                    yield os.path.relpath(os.path.join(folder, name), root)


def faults(root):
    units = gui_units(root)
    found = []
    for path in sorted(sources(root)):
        layer = layer_of(path, units)
        with open(os.path.join(root, path), encoding='utf-8', errors='replace') as f:
            text = f.read()
        for bracket, name in INCLUDE.findall(text):
            target = resolve(root, path, name) if bracket == '"' else None
            if target is None:
                if layer in WITHOUT_QT and QT_HEADER.match(name):
                    hint = ' (a drawing unit belongs in cmake/GuiUnits.txt)' if layer == CORE else ''
                    found.append('%s: %s includes the Qt header <%s>%s' % (path, layer, name, hint))
                continue
            if layer is None:
                if layer_of(target, units) == APP and path.split('/')[0] not in ('tests', 'tools', 'bench', 'fuzz'):
                    found.append('%s includes %s of the program' % (path, target))
                continue
            other = layer_of(target, units)
            if other is None or other == layer or other in ALLOWED[layer]:
                continue
            hint = ''
            if layer == CORE and other == GUI:
                hint = ' (a drawing unit belongs in cmake/GuiUnits.txt)'
            found.append('%s: %s includes %s of %s%s' % (path, layer, target, other, hint))
    for unit in sorted(units):
        if not os.path.isfile(os.path.join(root, 'i-libs', 'Libraries', unit + '.cpp')):
            found.append('cmake/GuiUnits.txt lists %s, which has no i-libs/Libraries/%s.cpp' % (unit, unit))
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--source', required=True)
    parser.add_argument('--build')
    root = os.path.realpath(parser.parse_args().source)
    found = faults(root)
    for line in found:
        print(line)
    print('%d layering faults' % len(found))
    return 1 if found else 0


if __name__ == '__main__':
    sys.exit(main())
