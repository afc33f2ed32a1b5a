#!/usr/bin/env python3
"""The coverage table of a -DVT_COVERAGE=ON build: lines and branches (from gcovr's summary) and
raise sites (from the raise recorder's stacks), per folder of the sources.

Raise sites are found in the sources themselves:
  - every `throw` expression, `throw;` in a handler included;
  - every call of a raise helper: a function of the project declared [[noreturn]] whose body
    raises (a `throw`, or a call of another raise helper; found to a fixed point, so a
    [[noreturn]] that ends the process without raising is not one), and std::rethrow_exception.
    A helper defined in a .cpp applies to that file; one declared in a header applies to every
    file that does not define a function of the same name of its own;
  - every use of a macro whose body calls a raise helper (VT_ASSERT and VT_ASSERT_MSG: their
    failure path); a `throw` in a macro that defines a [[noreturn]] function (VT_EXCEPTION's
    Rethrow) is one site at the #define, run when any class's copy ran.
The declarations and definitions of the helpers are not sites; the raises inside their bodies
are.

"The raise itself ran" is witnessed, not inferred from line counts. gcov counts lines and
blocks; on `if (x) throw E(...)` the line is run whenever the condition is evaluated, and gcc 12's
gcov gives no block data in its JSON form (its text form does, but cannot tell a call that never
returns from a call that threw every time it ran). So the coverage build links every program
and test suite with raise_recorder.c, which stands in front of the C++ runtime's __cxa_throw,
__cxa_rethrow and std::rethrow_exception and records the call stack of each raise that actually
happened. Here each stack is mapped to source lines with addr2line (the return address less one:
the call instruction's own line), and:
  - the first frame is the routine that raised: the `throw` site on that line ran (a frame on any
    line of a site's statement counts for it, for a throw whose operand spans lines);
  - while the frame's routine is a raise helper, the frame that called it is the helper call
    site, and that one ran too (RaiseCannotRead -> RaiseLastOSError -> throw marks all three).
A condition evaluated without raising leaves no stack, so it never counts; a raise that passes
through another routine that raised first (a condition that itself threw) marks only the real
raising line. Two sites on one line are run together (the line is the finest unit addr2line
gives).

Sites that no test can reach (an abstract stub, a failure no call can cause) are named in
exceptions.txt beside this script, each with its reason: they stay in the total, and the report
shows them apart.
"""

import argparse
import collections
import json
import os
import re
import subprocess
import sys

FOLDERS = [
    "platform/rtl", "platform/gui", "i-libs/Libraries", "i-libs/XKR", "i-libs/Networking",
    "i-libs/Misc", "i-libs/crypto", "i-libs/SpellCheck", "app", "tools",
]
# The goal's total: the project's sources; tools are listed apart.
PROJECT_FOLDERS = [f for f in FOLDERS if f != "tools"]
SOURCE_EXT = (".cpp", ".h", ".c", ".hpp")
SCAN_EXCLUDE = ("scripts/",)


# ---- tokenizer -------------------------------------------------------------------------------

Token = collections.namedtuple("Token", "text line pp")  # pp: the #define it belongs to, or None

_IDENT = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
_RAW_PREFIX = re.compile(r"(?:u8|u|U|L)?R$")


def tokenize(text):
    """The tokens of a C++ source without comments and literals (a literal is one token "<lit>"),
    each with its line; tokens of a #define line carry the macro's name."""
    tokens = []
    i, n, line = 0, len(text), 1
    at_line_start = True
    pp_macro = None  # name while inside a #define
    in_pp = False
    while i < n:
        c = text[i]
        if c == "\n":
            line += 1
            at_line_start = True
            in_pp = False
            pp_macro = None
            i += 1
            continue
        if c == "\\" and i + 1 < n and text[i + 1] == "\n":
            line += 1
            i += 2
            continue
        if c in " \t\r\f\v":
            i += 1
            continue
        if c == "/" and text.startswith("//", i):
            j = text.find("\n", i)
            # a // comment ends a continued preprocessor line only at the real newline
            i = n if j < 0 else j
            continue
        if c == "/" and text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            line += text.count("\n", i, j)
            i = j
            continue
        if c == "#" and at_line_start:
            at_line_start = False
            m = re.compile(r"#\s*define\s+([A-Za-z_]\w*)").match(text, i)
            in_pp = True
            if m:
                pp_macro = m.group(1)
                i = m.end()
                # a function-like macro's parameter list is not part of its body
                if i < n and text[i] == "(":
                    i = text.index(")", i) + 1
                continue
            # other directives (#include, #if): skip to the end of the line, continuations too
            while i < n and text[i] != "\n":
                if text[i] == "\\" and i + 1 < n and text[i + 1] == "\n":
                    line += 1
                    i += 2
                    continue
                i += 1
            in_pp = False
            continue
        at_line_start = False
        if c in "\"'":
            prev = tokens[-1] if tokens else None
            if c == '"' and prev and prev.line == line and _RAW_PREFIX.match(prev.text) and text[i - 1] != " ":
                tokens.pop()
                m = re.compile(r'"([^()\\ ]{0,16})\(').match(text, i)
                end = text.find(")" + m.group(1) + '"', m.end())
                end = n if end < 0 else end + len(m.group(1)) + 2
                line0 = line
                line += text.count("\n", i, end)
                tokens.append(Token("<lit>", line0, pp_macro if in_pp else None))
                i = end
                continue
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            tokens.append(Token("<lit>", line, pp_macro if in_pp else None))
            i = j + 1
            continue
        if c.isdigit() or (c == "." and i + 1 < n and text[i + 1].isdigit()):
            j = i + 1
            while j < n and (text[j].isalnum() or text[j] in "_.'" or
                             (text[j] in "+-" and text[j - 1] in "eEpP")):
                j += 1
            tokens.append(Token("<num>", line, pp_macro if in_pp else None))
            i = j
            continue
        m = _IDENT.match(text, i)
        if m:
            tokens.append(Token(m.group(0), line, pp_macro if in_pp else None))
            i = m.end()
            continue
        for op in ("[[", "]]", "::", "->"):
            if text.startswith(op, i):
                tokens.append(Token(op, line, pp_macro if in_pp else None))
                i += len(op)
                break
        else:
            tokens.append(Token(c, line, pp_macro if in_pp else None))
            i += 1
    return tokens


def matching(tokens, k, open_, close):
    """Index of the token that closes the bracket at k."""
    depth = 0
    for j in range(k, len(tokens)):
        if tokens[j].text == open_:
            depth += 1
        elif tokens[j].text == close:
            depth -= 1
            if depth == 0:
                return j
    return len(tokens) - 1


def statement_end(tokens, k):
    """Index of the token that ends the expression starting at k (';', ',' or an unmatched close)."""
    depth = 0
    for j in range(k, len(tokens)):
        t = tokens[j].text
        if t in "([{":
            depth += 1
        elif t in ")]}":
            if depth == 0:
                return j
            depth -= 1
        elif t in ";," and depth == 0:
            return j
    return len(tokens) - 1


# ---- the sources -----------------------------------------------------------------------------

class Source:
    def __init__(self, root, rel):
        self.rel = rel
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            self.text = f.read()
        self.lines = self.text.split("\n")
        self.tokens = tokenize(self.text)

    def folder(self):
        for f in FOLDERS:
            if self.rel.startswith(f + "/"):
                return f
        return os.path.dirname(self.rel)


def find_sources(root):
    result = []
    for top in ("platform", "i-libs", "app", "tools"):
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
            dirnames.sort()
            for name in sorted(filenames):
                if name.endswith(SOURCE_EXT):
                    rel = os.path.relpath(os.path.join(dirpath, name), root)
                    if not rel.startswith(SCAN_EXCLUDE):
                        result.append(Source(root, rel))
    return result


DECL_BEFORE = {"void", "]]", "virtual", "static", "inline", "friend", "extern"}


def is_declaration(tokens, k):
    """Whether the name at k (followed by '(') declares or defines a function rather than calls it."""
    j = k - 1
    while j >= 1 and tokens[j].text == "::" and _IDENT.fullmatch(tokens[j - 1].text):
        j -= 2
    return j >= 0 and tokens[j].text in DECL_BEFORE


def function_bodies(src, name):
    """(first, last) token ranges of the bodies of definitions of `name` in src."""
    toks = src.tokens
    for k in range(len(toks) - 1):
        if toks[k].text == name and toks[k + 1].text == "(" and toks[k].pp is None and is_declaration(toks, k):
            close = matching(toks, k + 1, "(", ")")
            j = close + 1
            while j < len(toks) and toks[j].text in ("const", "override", "noexcept", "final"):
                j += 1
            if j < len(toks) and toks[j].text == "{":
                yield j, matching(toks, j, "{", "}")


def noreturn_names(src):
    """Names declared [[noreturn]] in src (outside macros) and inside its macros."""
    toks = src.tokens
    found = []
    for k in range(len(toks) - 2):
        if toks[k].text == "[[" and toks[k + 1].text == "noreturn" and toks[k + 2].text == "]]":
            j = k + 3
            while j < len(toks) and toks[j].text != "(":
                j += 1
            if j < len(toks):
                found.append((toks[j - 1].text, toks[k].pp))
    return found


def local_non_helpers(src):
    """Names that src defines as functions returning something (its own `int Fail(...)`)."""
    toks = src.tokens
    names = set()
    for k in range(1, len(toks) - 1):
        if (toks[k + 1].text == "(" and _IDENT.fullmatch(toks[k].text) and
                toks[k - 1].text in ("int", "bool", "String") and toks[k].pp is None):
            names.add(toks[k].text)
    return names


class Site:
    def __init__(self, src, line, last_line, kind, name):
        self.src, self.line, self.last_line, self.kind, self.name = src, line, last_line, kind, name
        self.run = False
        self.exception = None

    def text(self):
        return self.src.lines[self.line - 1].strip()

    def where(self):
        return f"{self.src.rel}:{self.line}"


def find_sites(sources):
    # Candidate helpers: [[noreturn]] names, with the file that declares them.
    candidates = collections.defaultdict(set)  # name -> {rel of declaring files}
    for src in sources:
        for name, _macro in noreturn_names(src):
            candidates[name].add(src.rel)
    # A candidate is a raise helper when one of its definitions raises (to a fixed point).
    helpers = {"rethrow_exception"}
    changed = True
    bodies = {}
    for name in candidates:
        bodies[name] = [(src, a, b) for src in sources for a, b in function_bodies(src, name)]
    while changed:
        changed = False
        for name, defs in bodies.items():
            if name in helpers:
                continue
            raises = any(t.text == "throw" or (t.text in helpers and src.tokens[i + 1].text == "(")
                         for src, a, b in defs for i, t in enumerate(src.tokens[a:b + 1], a))
            if raises:
                helpers.add(name)
                changed = True
    global_helpers = {h for h in helpers
                      if h == "rethrow_exception" or any(r.endswith((".h", ".hpp")) for r in candidates[h])}

    # Macros: those whose body calls a raise helper (their uses are sites), and those whose
    # body defines a [[noreturn]] function (their throws are sites at the #define).
    raising_macros = set()
    defining_macros = set()
    for src in sources:
        for k, t in enumerate(src.tokens):
            if t.pp is None:
                continue
            if t.text == "noreturn":
                defining_macros.add(t.pp)
            if t.text in helpers and k + 1 < len(src.tokens) and src.tokens[k + 1].text == "(":
                raising_macros.add(t.pp)
    raising_macros -= defining_macros

    sites = []
    macro_body_sites = collections.defaultdict(list)  # macro -> its throw sites
    for src in sources:
        toks = src.tokens
        own = {name for name, _ in noreturn_names(src)} & helpers
        file_helpers = (global_helpers - local_non_helpers(src)) | own
        for k, t in enumerate(toks):
            if t.text == "throw":
                if t.pp is not None:
                    if t.pp in defining_macros:
                        s = Site(src, t.line, t.line, "throw", t.pp)
                        sites.append(s)
                        macro_body_sites[t.pp].append(s)
                    continue
                end = statement_end(toks, k + 1)
                sites.append(Site(src, t.line, toks[end].line, "throw", "throw"))
            elif k + 1 < len(toks) and toks[k + 1].text == "(" and t.pp is None:
                if t.text in file_helpers and not is_declaration(toks, k):
                    end = matching(toks, k + 1, "(", ")")
                    sites.append(Site(src, t.line, toks[end].line, "call", t.text))
                elif t.text in raising_macros:
                    end = matching(toks, k + 1, "(", ")")
                    sites.append(Site(src, t.line, toks[end].line, "macro", t.text))
    # Lines that expand a defining macro: a raise recorded there is that macro's throw.
    macro_use_lines = {}
    for src in sources:
        for t in src.tokens:
            if t.pp is None and t.text in defining_macros:
                macro_use_lines[(src.rel, t.line)] = t.text
    return sites, helpers, macro_body_sites, macro_use_lines


# ---- the recorded raises ---------------------------------------------------------------------

def read_stacks(record_dir):
    stacks = set()
    if not os.path.isdir(record_dir):
        return stacks
    for name in os.listdir(record_dir):
        if not name.startswith("raise-"):
            continue
        with open(os.path.join(record_dir, name), encoding="utf-8", errors="replace") as f:
            for row in f:
                row = row.rstrip("\n")
                if row:
                    stacks.add(tuple(row.split("\t")))
    return stacks


def symbolize(stacks, root):
    """{(module, offset): [(function, rel file, line), ...innermost first]} for every frame."""
    by_module = collections.defaultdict(set)
    for stack in stacks:
        for frame in stack:
            module, _, offset = frame.rpartition("+")
            by_module[module].add(offset)
    result = {}
    root = os.path.realpath(root)
    for module, offsets in by_module.items():
        if not os.path.isfile(module):
            continue
        offsets = sorted(offsets)
        # one addr2line a module; -i lists the inlined frames of an address before its own
        out = subprocess.run(["addr2line", "-f", "-C", "-i", "-a", "-e", module] + offsets,
                             capture_output=True, text=True).stdout.split("\n")
        current = None
        k = 0
        while k < len(out):
            row = out[k]
            if row.startswith("0x") and re.fullmatch(r"0x[0-9a-f]+", row):
                current = (module, "0x" + row[2:].lstrip("0") if row[2:].lstrip("0") else "0x0")
                result[current] = []
                k += 1
                continue
            if current is None or k + 1 >= len(out):
                k += 1
                continue
            function, place = row, out[k + 1]
            k += 2
            path, _, line = place.partition(":")
            line = line.split(" ")[0]
            try:
                lineno = int(line)
            except ValueError:
                continue
            rel = source_of(path, root)
            result[current].append((function, rel, lineno))
    return result


def source_of(path, root):
    """The path relative to the source root of a file named in the debug information. Objects that
    came from a compiler cache may name the folder of the tree that first compiled them: then the
    part from the first top folder of the sources on is taken, when that file is here."""
    if not path.startswith("/"):
        return None
    path = os.path.normpath(path)
    if path.startswith(root + "/"):
        return os.path.relpath(path, root)
    parts = path.split("/")
    for k, part in enumerate(parts):
        if part in ("platform", "i-libs", "app", "tools"):
            rel = "/".join(parts[k:])
            if os.path.isfile(os.path.join(root, rel)):
                return rel
    return None


# The runtime's raise entry points and the project's own stand-ins for them (the crash tools
# note every throw's address): the frames that are not the raising routine.
RAISE_ENTRIES = {"__cxa_throw", "__cxa_rethrow", "rethrow_exception"}


def short_name(function):
    """The routine's own name from addr2line's demangled signature."""
    f = function.replace("(anonymous namespace)", "anon")
    f = f.split("(")[0]
    depth, out = 0, ""
    for ch in f:  # drop template arguments
        if ch == "<":
            depth += 1
        elif ch == ">":
            depth -= 1
        elif depth == 0:
            out += ch
    return out.split("::")[-1].strip()


def mark_run(sites, helpers, macro_body_sites, macro_use_lines, stacks, symbols):
    at = collections.defaultdict(list)  # (rel, line) -> sites spanning it
    for s in sites:
        for ln in range(s.line, s.last_line + 1):
            at[(s.src.rel, ln)].append(s)

    def mark(rel, line):
        for s in at.get((rel, line), ()):
            s.run = True
        macro = macro_use_lines.get((rel, line))
        if macro:
            for s in macro_body_sites[macro]:
                s.run = True

    for stack in stacks:
        frames = []
        for frame in stack:
            module, _, offset = frame.rpartition("+")
            offset = "0x" + (offset[2:].lstrip("0") or "0")
            frames.extend(symbols.get((module, offset), []))
        while frames and short_name(frames[0][0]) in RAISE_ENTRIES:
            frames.pop(0)
        for function, rel, line in frames:
            if rel is not None:
                mark(rel, line)
            if short_name(function) not in helpers:
                break


# ---- the table -------------------------------------------------------------------------------

def read_exceptions(path, sites):
    """Marks the sites named in the exceptions file; returns the rows that named no site."""
    unmatched = []
    if not path or not os.path.exists(path):
        return unmatched
    with open(path, encoding="utf-8") as f:
        for row in f:
            row = row.strip()
            if not row or row.startswith("#"):
                continue
            parts = [p.strip() for p in row.split("|")]
            if len(parts) != 3:
                unmatched.append(row)
                continue
            rel, fragment, reason = parts
            hit = [s for s in sites if s.src.rel == rel and fragment in s.text()]
            for s in hit:
                s.exception = reason
            if not hit:
                unmatched.append(row)
    return unmatched


def pct(a, b):
    return f"{100.0 * a / b:5.1f} %" if b else "    -  "


def gcovr_summary(path, root):
    per_folder = collections.defaultdict(lambda: [0, 0, 0, 0])
    if not path:
        return None
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    for entry in data.get("files", []):
        rel = entry["filename"]
        if rel.startswith("/"):
            rel = os.path.relpath(rel, root)
        folder = next((x for x in FOLDERS if rel.startswith(x + "/")), None)
        if folder is None:
            continue
        row = per_folder[folder]
        row[0] += entry.get("line_covered", 0)
        row[1] += entry.get("line_total", 0)
        row[2] += entry.get("branch_covered", 0)
        row[3] += entry.get("branch_total", 0)
    return per_folder


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--source", required=True)
    ap.add_argument("--record-dir", help="folder of the raise recorder's raise-<pid>.txt files")
    ap.add_argument("--gcovr-summary", help="gcovr --json-summary output")
    ap.add_argument("--exceptions", default=os.path.join(os.path.dirname(__file__), "exceptions.txt"))
    ap.add_argument("--missed", help="write the raise sites never run to this file")
    ap.add_argument("--list-sites", action="store_true", help="only list every raise site found")
    args = ap.parse_args()
    root = os.path.realpath(args.source)

    sources = find_sources(root)
    sites, helpers, macro_body_sites, macro_use_lines = find_sites(sources)
    if args.list_sites:
        print("raise helpers:", " ".join(sorted(helpers)))
        for s in sites:
            print(f"{s.where()}: [{s.kind} {s.name}] {s.text()}")
        print(f"{len(sites)} raise sites")
        return 0

    stacks = read_stacks(args.record_dir) if args.record_dir else set()
    symbols = symbolize(stacks, root)
    mark_run(sites, helpers, macro_body_sites, macro_use_lines, stacks, symbols)
    unmatched = read_exceptions(args.exceptions, sites)
    lines = gcovr_summary(args.gcovr_summary, root)

    by_folder = collections.defaultdict(list)
    for s in sites:
        by_folder[s.src.folder()].append(s)
    print(f"{'folder':20} {'lines':>22} {'branches':>22} {'raise sites':>22} {'unreachable':>11}")

    def row(name, ls, br, group):
        run = sum(s.run for s in group)
        excused = sum(1 for s in group if s.exception and not s.run)
        lcol = f"{ls[0]}/{ls[1]} {pct(ls[0], ls[1])}" if ls else "-"
        bcol = f"{br[0]}/{br[1]} {pct(br[0], br[1])}" if br else "-"
        print(f"{name:20} {lcol:>22} {bcol:>22} {f'{run}/{len(group)} {pct(run, len(group))}':>22} {excused:>11}")

    totals = [0, 0, 0, 0]
    all_project = []
    for folder in FOLDERS:
        if folder == "tools":
            continue
        ls = lines.get(folder, [0, 0, 0, 0]) if lines is not None else None
        if ls:
            totals = [a + b for a, b in zip(totals, ls)]
        row(folder, ls[:2] if ls else None, ls[2:] if ls else None, by_folder.get(folder, []))
        all_project += by_folder.get(folder, [])
    row("total", totals[:2] if lines is not None else None, totals[2:] if lines is not None else None,
        all_project)
    ls = lines.get("tools", [0, 0, 0, 0]) if lines is not None else None
    row("tools (apart)", ls[:2] if ls else None, ls[2:] if ls else None, by_folder.get("tools", []))
    others = [f for f in by_folder if f not in FOLDERS]
    for f in others:
        row(f, None, None, by_folder[f])

    excused = [s for s in sites if s.exception and not s.run]
    if excused:
        print(f"\nRaise sites no test can reach (counted in the total, not run): {len(excused)}")
        for s in excused:
            print(f"  {s.where()}: {s.text()}  -- {s.exception}")
    ran_anyway = [s for s in sites if s.exception and s.run]
    for s in ran_anyway:
        print(f"note: {s.where()} is listed as unreachable but ran: {s.text()}")
    for row_text in unmatched:
        print(f"note: the exceptions row names no raise site: {row_text}")
    if args.missed:
        with open(args.missed, "w", encoding="utf-8") as f:
            for s in sites:
                if not s.run:
                    tag = f"  [unreachable: {s.exception}]" if s.exception else ""
                    f.write(f"{s.where()}: {s.text()}{tag}\n")
        print(f"\nraise sites never run: {sum(not s.run for s in sites)}, listed in {args.missed}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
