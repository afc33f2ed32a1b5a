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
    layering.py --self-test      (the reading of direct calls, on a table of lines)

Calls on files, folders and descriptors go through the one table of platform/rtl/SysCalls.h
(vt::sys::open, vt::sys::rename, ...) so that tests can fail any of them: a direct call of the C
library for one of them (::open(, rename(, std::fopen(, a C++ file stream, std::filesystem) in
platform/, i-libs/, app/ or tools/ is a fault, reported with its file and line. Comments and
literals are not read; member calls (x.open(, f->read() and qualified ones (sys::read(,
TFoo::close() are not the C library's; nor are calls of a name the file declares itself (a lambda
or parameter called read). A line that must stay direct (the fatal-signal handler's writes) says
why in a comment beginning "direct system call:".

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


# The calls of the table (platform/rtl/SysCalls.h), and the C library's other ways to the same
# files, which must not be taken around it.
SYSCALLS = set(re.findall(r'^\s*X\(\w+, (\w+),', open(os.path.join(os.path.dirname(os.path.realpath(__file__)),
                                                              '..', 'platform', 'rtl', 'SysCalls.h'),
                                                 encoding='utf-8').read(), re.M))
BYPASSES = {'open64', 'creat', 'fopen', 'freopen', 'fdopen', 'tmpfile', 'mkstemp', 'mkstemps', 'mkdtemp',
            'truncate', 'symlink', 'symlinkat', 'mkdirat', 'mknod', 'mkfifo', 'chown', 'lchown', 'fchown',
            'fchownat', 'fchmodat', 'faccessat', 'utime', 'utimes', 'utimensat', 'scandir', 'nftw', 'ftw',
            'dup', 'dup2', 'dup3', 'statx', 'preadv', 'pwritev', 'readv', 'writev', 'copy_file_range',
            'sendfile', 'posix_fallocate', 'fallocate', 'remove'}
DIRECT_NAMES = SYSCALLS | BYPASSES
# std:: names that are C library calls (remove: only with one argument, the algorithm takes three).
STD_CALLS = {'fopen', 'freopen', 'tmpfile', 'rename', 'remove'}
NOT_DECLARATION = {'return', 'throw', 'else', 'do', 'case', 'co_return', 'co_yield', 'co_await', 'not', 'and', 'or'}
SEAM_FILE = 'platform/rtl/SysCalls.cpp'
MARKER = 'direct system call:'
CALL = re.compile(r'(?<![\w.])(::\s*|std\s*::\s*)?\b([A-Za-z_]\w*)\s*\(')
# A name of the table's or the C library's taken as a value: &open, &::open, ::open without a call.
REFERENCE = re.compile(r'(?<![\w.>&])((?<!&)&(?!&)\s*)?(::\s*)?\b([A-Za-z_]\w*)\b(?!\s*[(\w])')
# A macro that is only another name for one: "#define OPEN open".
MACRO_ALIAS = re.compile(r'^[ \t]*#[ \t]*define[ \t]+\w+[ \t]+(?:::[ \t]*)?([A-Za-z_]\w*)[ \t]*$', re.M)
STREAMS = re.compile(r'\bstd\s*::\s*(ifstream|ofstream|fstream|filesystem)\b')


def code_only(text):
    """The text with comments, string and character literals blanked (line breaks kept)."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith('//', i):
            j = text.find('\n', i)
            j = n if j < 0 else j
            out.append(' ' * (j - i))
            i = j
        elif text.startswith('/*', i):
            j = text.find('*/', i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r'[^\n]', ' ', text[i:j]))
            i = j
        elif c == 'R' and text.startswith('"', i + 1) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == '_')):
            m = re.match(r'R"([^(\s]{0,16})\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(')' + m.group(1) + '"', i)
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append('""' + re.sub(r'[^\n]', ' ', text[i + 2:j]))
            i = j
        elif c in '"\'':
            j = i + 1
            while j < n and text[j] != c and text[j] != '\n':
                j += 2 if text[j] == '\\' else 1
            j = min(j + 1, n)
            out.append(c + ' ' * max(0, j - i - 2) + (c if j - i >= 2 else ''))
            i = j
        else:
            out.append(c)
            i += 1
    return ''.join(out)


def call_arguments(code, open_paren):
    """The text between the parenthesis at open_paren and its match."""
    depth = 0
    for i in range(open_paren, len(code)):
        if code[i] == '(':
            depth += 1
        elif code[i] == ')':
            depth -= 1
            if depth == 0:
                return code[open_paren + 1:i]
    return code[open_paren + 1:]


def one_argument(arguments):
    """True when a call's arguments hold no comma outside nested brackets (remove(path), not the
    algorithm remove(first, last, value))."""
    depth = 0
    for c in arguments:
        if c in '([{<':
            depth += 1
        elif c in ')]}>':
            depth -= 1
        elif c == ',' and depth <= 0:
            return False
    return True


def direct_calls(path, text):
    """The direct calls of the C library for files in a source (path relative to the root): calls
    (also split over lines), and the functions' addresses or names taken for a later call (&::open,
    a macro standing for ::open)."""
    found = []
    code = code_only(text)
    raw_lines = text.split('\n')
    # Names the file declares itself (a lambda `auto read = [`, a parameter `Fn& write)`).
    own = set(re.findall(r'(?:\bauto\s*[&*]?\s*|[\w>]\s*[&*]+\s*|>\s*)([A-Za-z_]\w*)\s*[=,)]', code)) & DIRECT_NAMES

    def line_of(offset):
        return code.count('\n', 0, offset) + 1

    def report(offset, name, how='calls %s( directly'):
        number = line_of(offset)
        if MARKER in raw_lines[number - 1]:
            return
        if name in SYSCALLS:
            found.append(('%s:%d: ' + how + '; use vt::sys::%s (platform/rtl/SysCalls.h)') % (path, number, name, name))
        else:
            found.append(('%s:%d: ' + how + ', which the table of platform/rtl/SysCalls.h does not hold: '
                          'add it there or use one it holds') % (path, number, name))

    for m in STREAMS.finditer(code):
        if MARKER not in raw_lines[line_of(m.start()) - 1]:
            found.append('%s:%d: uses std::%s; files go through vt::sys (platform/rtl/SysCalls.h)' % (path, line_of(m.start()), m.group(1)))
    calls = []
    for m in CALL.finditer(code):
        prefix, name = m.group(1), m.group(2)
        before = code[max(0, m.start() - 200):m.start()]
        stripped = before.rstrip()
        if name == 'remove':
            # The C library's remove(path); the algorithm takes three arguments.
            if not one_argument(call_arguments(code, m.end() - 1)):
                continue
        if prefix and prefix.replace(' ', '').replace('\n', '').startswith('std'):
            if name not in STD_CALLS:
                continue
        elif name not in DIRECT_NAMES:
            continue
        elif prefix:
            # "::name(": the global one unless a scope stands before it (TFoo::close, sys::read).
            word = re.search(r'([A-Za-z_]\w*)$', stripped)
            if (word and word.group(1) not in NOT_DECLARATION) or stripped.endswith('>'):
                continue
        else:
            if name in own:
                continue
            if stripped.endswith(('->', '::', '.')):
                continue
            # A declaration: "int close(", "DIR* opendir(", "std::function<...> open(". A binary
            # operator before the name ("ok && close(", "a * read(") makes it a call.
            operator = re.search(r'(&&|\w\s+[*&])\s*$', before)
            word = re.search(r'([A-Za-z_]\w*)\s*[*&]*$', stripped)
            if not operator and ((word and word.group(1) not in NOT_DECLARATION) or stripped.endswith('>')):
                continue
        calls.append((m.start(2), name))
    # The function itself taken for a later call: its address, its global name without a call, or
    # a macro that stands for it.
    for m in REFERENCE.finditer(code):
        address, scope, name = m.group(1), m.group(2), m.group(3)
        if name not in DIRECT_NAMES or not (address or scope):
            continue
        before = code[max(0, m.start() - 200):m.start()].rstrip()
        if scope and not address:
            word = re.search(r'([A-Za-z_]\w*)$', before)
            if (word and word.group(1) not in NOT_DECLARATION) or before.endswith(('>', '.')):
                continue  # a scope before it (sys::open), or a type use (struct ::stat)
        calls.append((m.start(3), name, 'takes %s directly'))
    for m in MACRO_ALIAS.finditer(code):
        if m.group(1) in DIRECT_NAMES:
            calls.append((m.start(1), m.group(1), 'takes %s directly'))
    for entry in sorted(set(calls)):
        report(*entry)
    return found


def syscall_faults(root):
    found = []
    for path in sorted(sources(root)):
        if path.split('/')[0] not in ('platform', 'i-libs', 'app', 'tools') or path == SEAM_FILE:
            continue
        with open(os.path.join(root, path), encoding='utf-8', errors='replace') as f:
            found.extend(direct_calls(path, f.read()))
    return found


# Lines of code and the calls direct_calls must report in them (by name), for --self-test.
SELF_TEST = [
    ('  ::close(fd);', ['close']),
    ('  if (unlink(p) != 0) return;', ['unlink']),
    ('  return rename(a, b) == 0;', ['rename']),
    ('  FILE* f = std::fopen(p, "r");', ['fopen']),
    ('  const int fd = open(p, O_RDONLY);', ['open']),
    ('  std::ofstream out(p);', ['std::ofstream']),
    ('  std::filesystem::remove(p);', ['std::filesystem']),
    ('  x = a ? ::read(fd, b, n) : 0;', ['read']),
    ('  symlink(a, b);', ['symlink']),
    ('  const int fd = ::open\n      (p, O_RDONLY);', ['open']),
    ('  if (ok && close(fd)) return;', ['close']),
    ('  n = a * read(fd, b, 1);', ['read']),
    ('  if (!fn) fn = &::rename;', ['rename']),
    ('  Run(&unlink);', ['unlink']),
    ('  #define OPEN ::open', ['open']),
    ('  #define OPEN open', ['open']),
    ('  ::remove(p);', ['remove']),
    ('  std::remove(p.c_str());', ['remove']),
    # Not the C library's.
    ('  sys::close(fd);', []),
    ('  vt::sys::read(fd, b, n);', []),
    ('  stream.open(p); f->read(b, n); TFoo::close();', []),
    ('  // close(fd) in a comment', []),
    ('  /* unlink(p) */ const char* s = "open(";', []),
    ('  int close(int fd);', []),
    ('  DIR* opendir(const char* p) override;', []),
    ('  std::function<void()> open(int);', []),
    ('  ::write(fd, p, n);  // direct system call: async-signal-safe', []),
    ('  std::remove(v.begin(), v.end(), 0);', []),
    ('  if (a && open != npos) return open + 1;', []),
    ('  struct ::stat st {};', []),
]


def self_test():
    failures = 0
    for line, expected in SELF_TEST:
        found = [re.search(r'(?:calls |uses |takes )([\w:]+)', f).group(1).rstrip('(') for f in direct_calls('x.cpp', line + '\n')]
        if found != expected:
            print('%r: reported %s, expected %s' % (line, found, expected))
            failures += 1
    # The lines are numbered.
    numbered = direct_calls('a/b.cpp', '// one\n\n  ::unlink(p);\n')
    if numbered != ['a/b.cpp:3: calls unlink( directly; use vt::sys::unlink (platform/rtl/SysCalls.h)']:
        print('file and line: %s' % numbered)
        failures += 1
    print('%d self-test failures' % failures)
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--source')
    parser.add_argument('--build')
    parser.add_argument('--self-test', action='store_true')
    args = parser.parse_args()
    if args.self_test:
        return self_test()
    if not args.source:
        parser.error('--source is required')
    root = os.path.realpath(args.source)
    found = faults(root) + syscall_faults(root)
    for line in found:
        print(line)
    print('%d layering faults' % len(found))
    return 1 if found else 0


if __name__ == '__main__':
    sys.exit(main())
