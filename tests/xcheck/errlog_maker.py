#!/usr/bin/env python3
"""The python twin of tools/make_errlog, and the cross-check between the two.

The twin builds the same error-log databases (tables LOG, LOG_ATTACH and LOG_VERSION of the formats
1.0, 1.1 and 1.2) with python's sqlite3 alone, following the recipe of tools/LogMaker.h draw by
draw, and writes ".errlog" files in the compressed-string forms that python's zlib and lzma can
make: "RAW" (code 0), "DEF" (codes 6 and 7: raw deflate, levels 9 and 1), "LZM" (code 8) and "LZe"
(code 9: the x86 call filter, then LZMA). python's raw LZMA1 encoder always ends its stream with an
end marker, which the container does not write but which our reader must accept.

  errlog_maker.py make [--events N] [--seed S] [--version V] [--compress CODE] OUTPUT
  errlog_maker.py --build BUILD --source SOURCE      the cross-check (run by ctest)

The cross-check:
1. For each format, make_errlog's database has exactly the tables, columns (names, declared types,
   order) and version text of that format, a sound file, the event count, attachments of all three
   kinds with plausible contents (the BMP's header agrees with its size), times over months of
   working days; and it holds the same rows and attachment bytes as the twin's database.
2. make_errlog is deterministic: one seed gives the same bytes twice, another seed other rows.
3. make_errlog's ".errlog" under every format code 0..9 has the code's tag and decodes to the plain
   database: in python for the tags python knows, through tools/cstr_probe for the others.
4. The twin's ".errlog" files decode through tools/cstr_probe to the twin's database exactly.
5. Wrong command lines are refused with exit code 2 and a message; a failed write exits 1 and leaves
   no file; an existing output is replaced.
Exit code 0 when everything holds.
"""
import argparse
import lzma
import os
import sqlite3
import struct
import stat
import subprocess
import sys
import tempfile
import zlib

MASK64 = (1 << 64) - 1

MACHINES = [  # name, address, client clock minus server clock (ms), terminal server
    ("CAISSE-01", "192.168.10.21", 1200, False), ("COMPTA-01", "192.168.20.11", 500, False),
    ("SRV-TSE1", "192.168.1.10", 0, True), ("CAISSE-02", "192.168.10.22", -800, False),
    ("LOGISTIQUE-01", "192.168.30.31", -150, False), ("ACCUEIL-01", "192.168.10.40", -3000, False),
    ("CAISSE-03", "192.168.10.23", 45000, False), ("COMPTA-02", "192.168.20.12", -3600000, False),
    ("MAGASIN-NORD", "10.1.4.17", 300, False), ("SRV-TSE2", "192.168.1.11", 100, True),
    ("DIRECTION", "192.168.20.5", 2000, False), ("LOGISTIQUE-02", "192.168.30.32", 90000, False),
    ("QUAI-SCAN-01", "192.168.30.60", -20000, False), ("MAGASIN-SUD", "10.1.5.17", -1500, False),
    ("CAISSE-04", "192.168.10.24", 0, False), ("PORTABLE-JM", "192.168.50.103", 7000, False),
]
MACHINE_USERS = ["jdupont", "mmartin", "sdurand", "pleroy", "caisse", "cmoreau", "m.o'neil", "lgarnier",
                 "nbonnet", "afournier", "Administrateur", "élodie.petit", "tmercier", "vrousseau"]
TSE_CLIENTS = ["PC-ACCUEIL2", "PORTABLE-SD", "PC-MAISON-JD", "TERMINAL-07", "PC-DEPOT", "LAPTOP-CM01", "PC-DIRECTION"]
PROGRAMS = [
    ("Caisse", ["5.3.0.1412", "5.3.1.1460", "5.4.0.1502"]),
    ("GestCom", ["12.0.3.880", "12.1.0.902"]),
    ("Compta", ["8.7.2.310", "8.8.0.355", "8.8.1.361"]),
    ("Logistique", ["3.2.0.77", "3.3.0.91"]),
    ("SyncService", ["2.0.14.5"]),
    ("Inventaire", ["1.9.0.40", "2.0.0.52"]),
]
PROGRAM_USERS = ["CAISSE1", "ADMIN", "SOPHIE", "CAISSE2", "JMARC", "COMPTA", "DEPOT", "SUPERVISEUR", "Invité", "SYSTEM"]
ENTRY_CLASSES = ["EAccessViolation", "EXKRLostConnexion", "EConvertError", "EDatabaseError", "EOSError",
                 "EFOpenError", "EListError", "EXKRException", "EInOutError", "EZeroDivide",
                 "EInvalidPointer", "EOutOfMemory"]
DATABASE_SERVERS = ["SRV-SQL01:3050", "SRV-SQL02:3050", "10.1.0.5:3050"]
BAD_INTEGERS = ["", "12,5", "abc", "1 200", "N/A"]
BAD_DATES = ["31/02/2026", "00/00/0000", "2026-13-01"]
FIELDS = ["CODE_CLIENT", "PRIX_HT", "QTE_STOCK", "ID_MVT"]
OS_ERRORS = [
    ("5", "Accès refusé."),
    ("32", "Le processus ne peut pas accéder au fichier car ce fichier est utilisé par un autre processus."),
    ("1450", "Ressources système insuffisantes pour terminer le service demandé."),
]
UNITS = ["FCaisse", "UVentes", "DMStock", "XKRSQLite3", "UCompta", "FMain", "UExport", "UReseau"]
PROCS = ["Valider", "CalculerTotal", "Enregistrer", "Charger", "Rafraichir", "Imprimer", "Synchroniser", "OnTimer"]

MS_PER_DAY = 86400000
FIRST_DAY = 46174  # 01/06/2026
WORKDAY_START_MS = 7 * 3600000
WORKDAY_LENGTH_MS = 13 * 3600000
WORKDAYS = 183

VERSIONS = ("1.0", "1.1", "1.2")


def mix(x):
    z = (x + 0x9E3779B97F4A7C15) & MASK64
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK64
    return z ^ (z >> 31)


def hex8(v):
    return "%08X" % v


def code_address(program, pick):
    return 0x00401000 + 16 * (mix(program * 8 + pick) % 0x20000)


def windows_id(key):
    return 4 * (200 + mix(key) % 15000)


def ramp_bmp(width, height, blue, green, red):
    stride = (width * 3 + 3) & ~3
    image = stride * height
    out = bytearray(b"BM" + struct.pack("<IIIIiiHHIIiiII", 54 + image, 0, 54, 40, width, height, 1, 24, 0, image, 2835, 2835, 0, 0))
    for y in range(height):
        row = bytearray()
        for x in range(width):
            row += bytes(((x * 8 + blue) & 0xFF, (y * 8 + green) & 0xFF, red))
        out += row + bytes(stride - len(row))
    return bytes(out)


class Generator:
    """The events of one seed, in order, as tools/LogMaker.cpp makes them."""

    def __init__(self, seed, count):
        self.state = seed & MASK64
        self.count = count
        self.index = 0
        self.average_gap = max(1, WORKDAYS * WORKDAY_LENGTH_MS * 4 // (3 * max(1, count)))
        self.active = 0
        self.machine = 0
        self.program = 0
        self.prev = None

    def next_random(self):
        self.state = (self.state + 0x9E3779B97F4A7C15) & MASK64
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK64
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK64
        return z ^ (z >> 31)

    def below(self, k):
        return self.next_random() % k

    def skewed(self, k):
        a = self.below(k)
        b = self.below(k)
        return min(a, b)

    def summary(self, cls, program):
        prog = PROGRAMS[program][0]
        if cls == 0:
            pick = self.below(5)
            nil_read = self.below(3)
            return ("Access violation at address %s in module '%s.exe'. Read of address %s"
                    % (hex8(code_address(program, pick)), prog, hex8(0x0C if nil_read == 0 else 0)))
        if cls == 1:
            server = self.below(len(DATABASE_SERVERS))
            form = self.below(2)
            if form == 0:
                return "Lost DB connection to %s (connection reset by peer)" % DATABASE_SERVERS[server]
            return ("Unable to complete network request to host \"%s\".\r\nError reading data from the connection."
                    % DATABASE_SERVERS[server])
        if cls == 2:
            form = self.below(2)
            if form == 0:
                return "'%s' is not a valid integer value" % BAD_INTEGERS[self.below(len(BAD_INTEGERS))]
            return "'%s' is not a valid date" % BAD_DATES[self.below(len(BAD_DATES))]
        if cls == 3:
            v = self.below(len(FIELDS) + 1)
            if v == len(FIELDS):
                return "Table STOCK_MVT locked by another user"
            return "Field '%s' not found" % FIELDS[v]
        if cls == 4:
            code, text = OS_ERRORS[self.below(len(OS_ERRORS))]
            return "System Error.  Code: %s.\r\n%s" % (code, text)
        if cls == 5:
            form = self.below(2)
            day = self.below(28)
            path = "C:\\Orvandel\\Export\\ventes_%d.csv" % (day + 1) if form == 0 else "\\\\SRV-FICHIERS\\Partage\\tarifs.xml"
            return "Cannot open file \"%s\". Le fichier spécifié est introuvable." % path
        if cls == 6:
            return "List index out of bounds (%d)" % (self.below(40) - 1)
        if cls == 7:
            return ("deadlock; update conflicts with concurrent update\r\nconcurrent transaction number is %d"
                    % (self.below(90000) + 10000))
        if cls == 8:
            return "Disque plein : %d%% utilisés sur D:\\" % (self.below(5) + 95)
        if cls == 9:
            return "Floating point division by zero"
        if cls == 10:
            return "Invalid pointer operation"
        return "Out of memory"

    def details(self, e):
        at = self.below(0x20000)
        d = "Exception %s in module %s.exe at %s.\r\n%s\r\n\r\nCall stack:\r\n" % (
            e["ENTRY_CLASS"], e["PROG_NAME"], hex8(0x00401000 + 16 * at), e["SUMMARY"])
        frames = 2 + self.below(7)
        for _ in range(frames):
            address = self.below(0x20000)
            unit = self.below(len(UNITS))
            proc = self.below(len(PROCS))
            line = self.below(2000)
            d += "  [%s] %s.%s (Line %d, \"%s.pas\")\r\n" % (hex8(0x00401000 + 16 * address), UNITS[unit], PROCS[proc], line + 100, UNITS[unit])
        return d

    def attachments(self, e):
        out = []
        mask = 1 + self.below(7)
        if mask & 1:
            free_mb = self.below(4000)
            server = self.below(len(DATABASE_SERVERS))
            text = "Machine=%s\r\nProgramme=%s %s\r\nUtilisateur=%s\r\nMémoire libre=%d Mo\r\nBase=%s\r\n" % (
                e["CLIENT_NAME"], e["PROG_NAME"], e["PROG_VERSION"], e["USER_NAME"], free_mb + 64, DATABASE_SERVERS[server])
            out.append(("context.txt", text.encode("utf-8")))
        if mask & 2:
            empty = self.below(8)
            length = 0 if empty == 0 else 64 + self.below(1985)
            data = bytearray()
            while len(data) < length:
                data += self.next_random().to_bytes(8, "little")
            out.append(("dump.bin", bytes(data[:length])))
        if mask & 4:
            w = 16 + self.below(33)
            h = 12 + self.below(21)
            blue = self.below(256)
            green = self.below(256)
            red = self.below(256)
            out.append(("capture.bmp", ramp_bmp(w, h, blue, green, red)))
        return out

    def __iter__(self):
        return self

    def __next__(self):
        if self.index >= self.count:
            raise StopIteration
        burst_draw = self.below(4)
        burst = self.index > 0 and burst_draw == 0
        if burst:
            self.active += self.below(5000)
            e = dict(self.prev)
            e["ATTACH"] = []
        else:
            self.active += self.below(2 * self.average_gap + 1)
            self.machine = self.skewed(len(MACHINES))
            self.program = (self.machine + self.skewed(len(PROGRAMS))) % len(PROGRAMS)
            name, ip, _, tse = MACHINES[self.machine]
            prog, versions = PROGRAMS[self.program]
            version = self.index * len(versions) // self.count
            older = self.below(5)
            if older == 0 and version > 0:
                version -= 1
            e = {"CLIENT_IP": ip, "CLIENT_NAME": name}
            if tse:
                e["MACHINE_USER"] = MACHINE_USERS[self.skewed(len(MACHINE_USERS))]
                e["TSE_CLIENT_NAME"] = TSE_CLIENTS[self.skewed(len(TSE_CLIENTS))]
            else:
                offset = self.below(3)
                e["MACHINE_USER"] = MACHINE_USERS[(self.machine * 3 + offset) % len(MACHINE_USERS)]
                e["TSE_CLIENT_NAME"] = ""
            e["PROG_NAME"] = prog
            e["PROG_VERSION"] = versions[version]
            e["USER_NAME"] = PROGRAM_USERS[(self.program * 2 + self.skewed(len(PROGRAM_USERS))) % len(PROGRAM_USERS)]
            cls = self.skewed(len(ENTRY_CLASSES))
            e["ENTRY_CLASS"] = ENTRY_CLASSES[cls]
            e["SUMMARY"] = self.summary(cls, self.program)
            no_details = self.below(6)
            e["DETAILS"] = None if no_details == 0 else self.details(e)
            attach = self.below(12)
            e["ATTACH"] = self.attachments(e) if attach == 0 else []
        day = self.active // WORKDAY_LENGTH_MS
        wall = (FIRST_DAY + day) * MS_PER_DAY + WORKDAY_START_MS + self.active % WORKDAY_LENGTH_MS
        delay = self.below(800)
        e["ROWID"] = self.index + 1
        e["LOG_TIME"] = wall / MS_PER_DAY
        e["CLIENT_TIME"] = (wall + MACHINES[self.machine][2] - delay) / MS_PER_DAY
        session = (((FIRST_DAY + day) * 64 + self.machine) * 16 + self.program) * 8
        e["PROG_PID"] = windows_id(session)
        worker = self.below(3)
        if worker == 0:
            k = self.below(4)
            e["THREAD_ID"] = windows_id(session + 2 + k)
        else:
            e["THREAD_ID"] = windows_id(session + 1)
        self.index += 1
        self.prev = e
        return e


def log_columns(version):
    """The LOG columns of a format with their declared types, in table order."""
    cols = [("LOG_TIME", "DATETIME"), ("CLIENT_TIME", "DATETIME"), ("CLIENT_IP", "VARCHAR(40)"),
            ("CLIENT_NAME", "VARCHAR(64)"), ("MACHINE_USER", "VARCHAR(64)")]
    if version != "1.0":
        cols.append(("TSE_CLIENT_NAME", "VARCHAR(64)"))
    cols += [("PROG_NAME", "VARCHAR(64)"), ("PROG_VERSION", "VARCHAR(32)")]
    if version != "1.0":
        cols.append(("PROG_PID", "INTEGER"))
    if version == "1.2":
        cols.append(("THREAD_ID", "INTEGER"))
    cols += [("USER_NAME", "VARCHAR(64)"), ("ENTRY_CLASS", "VARCHAR(64)"), ("SUMMARY", "TEXT"), ("DETAILS", "TEXT")]
    return cols


def make_database(path, version, seed, count):
    """Writes the log database with the same statements, in the same order, as make_errlog."""
    for suffix in ("", "-journal", "-wal", "-shm"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)
    con = sqlite3.connect(path, isolation_level=None)
    # make_errlog opens through TSQLiteBase (WAL, synchronous NORMAL, temporary storage in
    # memory), then turns journal and syncing off.
    con.execute("PRAGMA journal_mode = WAL")
    con.execute("PRAGMA synchronous = NORMAL")
    con.execute("PRAGMA temp_store = MEMORY")
    con.execute("PRAGMA journal_mode = OFF")
    con.execute("PRAGMA synchronous = OFF")
    cols = log_columns(version)
    con.execute("CREATE TABLE LOG (%s)" % ", ".join("%s %s" % c for c in cols))
    con.execute("CREATE TABLE LOG_ATTACH (LOG_ROWID INTEGER, NAME VARCHAR(255), DATA BLOB)")
    con.execute("CREATE TABLE LOG_VERSION (VERSION VARCHAR(10))")
    names = ["ROWID"] + [c[0] for c in cols]
    insert = "INSERT INTO LOG (%s) VALUES (%s)" % (", ".join(names), ", ".join("?%d" % (i + 1) for i in range(len(names))))
    con.execute("BEGIN TRANSACTION")
    for e in Generator(seed, count):
        con.execute(insert, [e[n] for n in names])
        for name, data in e["ATTACH"]:
            con.execute("INSERT INTO LOG_ATTACH (LOG_ROWID, NAME, DATA) VALUES (?1, ?2, ?3)", (e["ROWID"], name, data))
    con.execute("COMMIT")
    con.execute("CREATE INDEX LOG_ATTACH_LOG_ROWID_idx ON LOG_ATTACH (LOG_ROWID)")
    con.execute("INSERT INTO LOG_VERSION (VERSION) VALUES ('%s')" % version)
    con.close()


# ---- compressed strings -------------------------------------------------------------------------

LZMA_HEADER = struct.pack("<HH", 5129, 5) + bytes([(2 * 5 + 0) * 9 + 3]) + struct.pack("<I", 1 << 26)
LZMA_ENCODER = [{"id": lzma.FILTER_LZMA1, "preset": 9, "dict_size": 1 << 26, "lc": 3, "lp": 0, "pb": 2,
                 "mode": lzma.MODE_NORMAL, "nice_len": 64, "mf": lzma.MF_BT4, "depth": 256}]
LZMA_DECODER = [{"id": lzma.FILTER_LZMA1, "dict_size": 1 << 26, "lc": 3, "lp": 0, "pb": 2}]
PYTHON_CODES = (0, 6, 7, 8, 9)


def x86_call_filter(data, encode):
    out = bytearray(data)
    n = len(out)
    if n <= 1024:
        return bytes(out)
    i = 1024
    while i < n - 5:
        if out[i] == 0xE8:
            v = struct.unpack_from("<I", out, i + 1)[0]
            v = (v + i if encode else v - i) & 0xFFFFFFFF
            struct.pack_into("<I", out, i + 1, v)
            i += 5
        else:
            j = out.find(b"\xe8", i + 1, n - 5)
            i = j if j >= 0 else n - 5
    return bytes(out)


def raw_deflate(data, level):
    c = zlib.compressobj(level, zlib.DEFLATED, -15, 8, zlib.Z_DEFAULT_STRATEGY)
    return c.compress(data) + c.flush()


def compress_string(data, code):
    """CompressString with seed 0 for the codes python can make; the same keep-or-RAW rule."""
    if code not in PYTHON_CODES:
        raise ValueError("python writes only the format codes %s" % (PYTHON_CODES,))
    if not data:
        return b""
    if len(data) < 16 or code == 0:
        return b"RAW" + data
    if code in (6, 7):
        tag, payload = b"DEF", raw_deflate(data, 9 if code == 6 else 1)
    else:
        source = x86_call_filter(data, True) if code == 9 else data
        tag = b"LZe" if code == 9 else b"LZM"
        payload = LZMA_HEADER + lzma.compress(source, format=lzma.FORMAT_RAW, filters=LZMA_ENCODER)
    if payload and len(payload) < len(data) - 16:
        return tag + payload
    return b"RAW" + data


def decompress_string(data):
    """DeCompressString with seed 0 for the tags python can read: RAW, DEF, LZM, LZe."""
    if not data:
        return b""
    tag, payload = data[:3], data[3:]
    if tag == b"RAW":
        return payload
    if tag == b"DEF":
        d = zlib.decompressobj(-15)
        out = d.decompress(payload) + d.flush()
        if not d.eof:
            raise ValueError("deflate stream not ended")
        return out
    if tag in (b"LZM", b"LZe"):
        if payload[:9] != LZMA_HEADER:
            raise ValueError("unexpected LZMA container header %s" % payload[:9].hex())
        out = lzma.LZMADecompressor(format=lzma.FORMAT_RAW, filters=LZMA_DECODER).decompress(payload[9:])
        return x86_call_filter(out, False) if tag == b"LZe" else out
    raise ValueError("python cannot read the tag %r" % tag)


def make(args):
    if args.compress is None:
        make_database(args.output, args.version, args.seed, args.events)
        return 0
    building = args.output + ".building.sql3"
    make_database(building, args.version, args.seed, args.events)
    with open(building, "rb") as f:
        data = f.read()
    os.remove(building)
    with open(args.output, "wb") as f:
        f.write(compress_string(data, args.compress))
    return 0


# ---- the cross-check ----------------------------------------------------------------------------

failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what)
    if not condition:
        failures.append(what)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def inspect(path, version, count):
    """Checks one database against its format and the recipe's ranges."""
    tag = "%s (%s)" % (os.path.basename(path), version)
    con = sqlite3.connect(path)
    try:
        check(con.execute("PRAGMA integrity_check").fetchone()[0] == "ok", tag + ": the file is sound")
        tables = [r[0] for r in con.execute("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name")]
        check(tables == ["LOG", "LOG_ATTACH", "LOG_VERSION"], tag + ": tables %s" % tables)
        cols = [(r[1], r[2]) for r in con.execute("PRAGMA table_info(LOG)")]
        check(cols == log_columns(version), tag + ": LOG columns %s" % [c[0] for c in cols])
        attach_cols = [(r[1], r[2]) for r in con.execute("PRAGMA table_info(LOG_ATTACH)")]
        check(attach_cols == [("LOG_ROWID", "INTEGER"), ("NAME", "VARCHAR(255)"), ("DATA", "BLOB")], tag + ": LOG_ATTACH columns")
        check(con.execute("SELECT * FROM LOG_VERSION").fetchall() == [(version,)], tag + ": LOG_VERSION holds " + version)
        check(con.execute("SELECT count(*), min(ROWID), max(ROWID) FROM LOG").fetchone() == (count, 1, count),
              tag + ": %d events with row ids 1..%d" % (count, count))
        lo, hi = con.execute("SELECT min(LOG_TIME), max(LOG_TIME) FROM LOG").fetchone()
        check(hi - lo > 120, tag + ": times spread over %.0f days" % (hi - lo))
        hours = {int((t - int(t)) * 24) for (t,) in con.execute("SELECT LOG_TIME FROM LOG")}
        check(min(hours) >= 7 and max(hours) < 20, tag + ": every event in working hours (%d..%d h)" % (min(hours), max(hours)))
        skew = con.execute("SELECT max(abs(CLIENT_TIME - LOG_TIME)) * 24 FROM LOG").fetchone()[0]
        check(skew < 1.01, tag + ": client clocks within an hour of the server's (%.2f h)" % skew)
        distinct = {c: con.execute("SELECT count(DISTINCT %s) FROM LOG" % c).fetchone()[0]
                    for c in ("CLIENT_NAME", "PROG_NAME", "ENTRY_CLASS", "MACHINE_USER", "SUMMARY")}
        check(distinct["CLIENT_NAME"] >= 8 and distinct["PROG_NAME"] == 6 and distinct["ENTRY_CLASS"] >= 8
              and distinct["SUMMARY"] < count // 2, tag + ": values repeat %s" % distinct)
        kinds = {}
        for name, size, data in con.execute("SELECT NAME, length(DATA), DATA FROM LOG_ATTACH"):
            kinds.setdefault(name, []).append((size, data))
        check(sorted(kinds) == ["capture.bmp", "context.txt", "dump.bin"], tag + ": attachment kinds %s" % sorted(kinds))
        orphans = con.execute("SELECT count(*) FROM LOG_ATTACH WHERE LOG_ROWID NOT IN (SELECT ROWID FROM LOG)").fetchone()[0]
        check(orphans == 0, tag + ": every attachment belongs to an event")
        bmp_ok = True
        for size, data in kinds.get("capture.bmp", []):
            file_size, offset, header, w, h, planes, bpp = struct.unpack_from("<2xI4xIIiiHH", data)
            stride = (w * 3 + 3) & ~3
            bmp_ok &= data[:2] == b"BM" and file_size == size == 54 + stride * h and offset == 54 and header == 40 and bpp == 24
        check(bmp_ok, tag + ": %d BMP captures whose headers agree with their sizes" % len(kinds.get("capture.bmp", [])))
        dumps = [size for size, _ in kinds.get("dump.bin", [])]
        check(all(s == 0 or 64 <= s <= 2048 for s in dumps), tag + ": dump sizes %d..%d" % (min(dumps), max(dumps)))
        texts_ok = all(d.decode("utf-8").startswith("Machine=") for _, d in kinds.get("context.txt", []))
        check(texts_ok, tag + ": context texts are UTF-8")
    finally:
        con.close()


def same_rows(path_a, path_b, what):
    def rows(path):
        con = sqlite3.connect(path)
        try:
            return (con.execute("SELECT ROWID, * FROM LOG ORDER BY ROWID").fetchall(),
                    con.execute("SELECT ROWID, * FROM LOG_ATTACH ORDER BY ROWID").fetchall())
        finally:
            con.close()
    (log_a, att_a), (log_b, att_b) = rows(path_a), rows(path_b)
    first = next((i for i, (a, b) in enumerate(zip(log_a, log_b)) if a != b), None)
    check(log_a == log_b, what + ": the same %d LOG rows%s" % (len(log_a), "" if first is None else " (first difference at row %d: %r / %r)" % (first + 1, log_a[first], log_b[first])))
    check(att_a == att_b, what + ": the same %d attachments" % len(att_a))


def write_bytes(name, data):
    with open(name, "wb") as f:
        f.write(data)


def describe(name):
    """What stands at a path, without following it: kind, inode, and its content or target."""
    if not os.path.lexists(name):
        return "missing"
    st = os.lstat(name)
    d = "%o %d %d" % (st.st_mode, st.st_ino, st.st_rdev)
    if stat.S_ISLNK(st.st_mode):
        d += " -> " + os.readlink(name)
    elif stat.S_ISDIR(st.st_mode):
        d += " " + " ".join(sorted(os.listdir(name)))
    elif stat.S_ISREG(st.st_mode):
        d += " %r" % read(name)
    return d


def cross_check(build):
    maker = os.path.join(build, "tools", "make_errlog")
    probe = os.path.join(build, "tools", "cstr_probe")
    for tool in (maker, probe):
        if not os.path.exists(tool):
            print("not built: " + tool)
            return 1

    def run_maker(*args):
        return subprocess.run([maker] + [str(a) for a in args], capture_output=True, text=True)

    def unpack(src, dst):
        """Both roads: the whole string and the file sink must give the same bytes."""
        r = subprocess.run([probe, "unpack", src, dst], capture_output=True, text=True)
        if r.returncode != 0:
            return False, r.stderr.strip()
        s = subprocess.run([probe, "stream", src, dst + ".streamed"], capture_output=True, text=True)
        if s.returncode != 0 or read(dst) != read(dst + ".streamed"):
            return False, "the streamed copy differs (%s)" % s.stderr.strip()
        return True, ""

    with tempfile.TemporaryDirectory() as tmp:
        def path(name):
            return os.path.join(tmp, name)

        # 1. Each format: the C++ database on its own, then against the twin's, row by row.
        count, seed = 600, 11
        for version in VERSIONS:
            ours, twin = path("cpp-%s.sql3" % version), path("py-%s.sql3" % version)
            r = run_maker("--events", count, "--seed", seed, "--version", version, ours)
            check(r.returncode == 0, "make_errlog --version %s runs %s" % (version, r.stderr.strip()))
            make_database(twin, version, seed, count)
            inspect(ours, version, count)
            same_rows(ours, twin, "format %s, seed %d" % (version, seed))
            print("info %s: the two files are %s" % (version, "byte-identical" if read(ours) == read(twin) else "different bytes"))

        # 2. Determinism.
        run_maker("--events", count, "--seed", seed, "--version", "1.2", path("again.sql3"))
        check(read(path("again.sql3")) == read(path("cpp-1.2.sql3")), "the same seed gives the same database bytes")
        run_maker("--events", count, "--seed", seed + 1, "--version", "1.2", path("other.sql3"))
        con = sqlite3.connect(path("other.sql3"))
        other = con.execute("SELECT SUMMARY FROM LOG ORDER BY ROWID").fetchall()
        con.close()
        con = sqlite3.connect(path("cpp-1.2.sql3"))
        first = con.execute("SELECT SUMMARY FROM LOG ORDER BY ROWID").fetchall()
        con.close()
        check(other != first, "another seed gives other events")
        empty = path("empty.sql3")
        r = run_maker("--events", 0, "--version", "1.1", empty)
        check(r.returncode == 0 and sqlite3.connect(empty).execute("SELECT (SELECT count(*) FROM LOG), (SELECT VERSION FROM LOG_VERSION)").fetchone() == (0, "1.1"),
              "--events 0 makes the empty tables with their version")

        # 3. Our .errlog under every format code.
        small, plain = 250, path("plain.sql3")
        run_maker("--events", small, "--seed", 5, plain)
        plain_bytes = read(plain)
        tags = {0: [b"RAW"], 1: [b"RW1"], 2: [b"UCL"], 3: [b"UCL"], 4: [b"RW1", b"UCL", b"SLZ", b"DEF", b"LZM", b"LZe"],
                5: [b"SLZ"], 6: [b"DEF"], 7: [b"DEF"], 8: [b"LZM"], 9: [b"LZe"]}
        for code in range(10):
            out = path("cpp-%d.errlog" % code)
            r = run_maker("--events", small, "--seed", 5, "--compress", code, out)
            data = read(out) if r.returncode == 0 else b""
            check(data[:3] in tags[code], "--compress %d writes the tag %s (%d -> %d bytes) %s" % (code, data[:3].decode("latin-1"), len(plain_bytes), len(data), r.stderr.strip()))
            check(not os.path.exists(out + ".building.sql3"), "--compress %d leaves no building file" % code)
            if data[:3] in (b"RAW", b"DEF", b"LZM", b"LZe"):
                check(decompress_string(data) == plain_bytes, "python decodes our code %d to the database" % code)
            ok, err = unpack(out, out + ".sql3")
            check(ok and read(out + ".sql3") == plain_bytes, "cstr_probe decodes our code %d to the database, whole and streamed %s" % (code, err))

        # 4. The twin's .errlog files, read by us.
        twin_plain = path("py-plain.sql3")
        make_database(twin_plain, "1.2", 5, small)
        twin_bytes = read(twin_plain)
        for code in PYTHON_CODES:
            out = path("py-%d.errlog" % code)
            data = compress_string(twin_bytes, code)
            with open(out, "wb") as f:
                f.write(data)
            ok, err = unpack(out, out + ".sql3")
            check(ok and read(out + ".sql3") == twin_bytes, "the twin's code %d (%s) decodes through cstr_probe, whole and streamed %s" % (code, data[:3].decode(), err))
        con = sqlite3.connect(path("py-8.errlog.sql3"))
        check(con.execute("SELECT count(*) FROM LOG").fetchone()[0] == small, "the decoded twin log opens with its %d events" % small)
        con.close()

        # 5. The command line.
        refused = [
            (["--events", "-1", path("x.sql3")], "--events"),
            (["--events", "12k", path("x.sql3")], "--events"),
            (["--version", "1.3", path("x.sql3")], "--version"),
            (["--compress", "10", path("x.sql3")], "--compress"),
            (["--compress", path("x.sql3")], "--compress wants a format code"),
            (["--seed"], "needs a value"),
            (["--colour", "red", path("x.sql3")], "unknown option"),
            ([path("x.sql3"), path("y.sql3")], "more than one output"),
            ([], "no output file"),
        ]
        for args, words in refused:
            r = run_maker(*args)
            check(r.returncode == 2 and words in r.stderr and "usage:" in r.stderr, "refused: %s (%s)" % (" ".join(args) or "no argument", r.stderr.splitlines()[0] if r.stderr else "no message"))
        check(not os.path.exists(path("x.sql3")), "a refused command line writes nothing")
        r = run_maker("--events", 10, "--compress", 6, path("missing/folder/log.errlog"))
        check(r.returncode == 1 and r.stderr.startswith("make_errlog: " + path("missing/folder/log.errlog")) and not os.path.exists(path("missing")),
              "a write into a missing folder fails with exit code 1 (%s)" % r.stderr.strip())
        run_maker("--events", 10, "--seed", 3, plain)
        con = sqlite3.connect(plain)
        check(con.execute("SELECT count(*) FROM LOG").fetchone()[0] == 10, "an existing output is replaced")
        con.close()

        # 6. An output that exists and is not a regular file is refused and left as it was.
        os.mkdir(path("a-folder"))
        write_bytes(path("a-folder/inside"), b"kept")
        os.mkfifo(path("a-fifo"))
        write_bytes(path("link-target"), b"the link's file")
        os.symlink(path("link-target"), path("a-link"))
        os.symlink(path("nowhere"), path("a-dangling-link"))
        specials = ["a-folder", "a-fifo", "a-dangling-link"]
        if os.geteuid() == 0:
            os.mknod(path("a-device"), 0o600 | stat.S_IFCHR, os.makedev(1, 3))
            specials.append("a-device")
        for name in specials:
            for compress in ([], ["--compress", "6"]):
                before = describe(path(name))
                try:
                    r = subprocess.run([maker, "--events", "5"] + compress + [path(name)], capture_output=True, text=True, timeout=60)
                    outcome = (r.returncode, r.stderr.strip())
                except subprocess.TimeoutExpired:
                    outcome = (None, "hung")
                refused = ("it exists and is not a regular file" in outcome[1] or
                           "is a symbolic link to a file that does not exist" in outcome[1])
                check(outcome[0] == 1 and refused and describe(path(name)) == before,
                      "make_errlog %s refuses %s and leaves it (%s)" % (" ".join(compress), name, outcome[1]))

        # A link to a regular file is followed: the file it names gets the log, the link stays.
        for compress in ([], ["--compress", "6"]):
            r = subprocess.run([maker, "--events", "5"] + compress + [path("a-link")], capture_output=True, text=True, timeout=60)
            with open(path("link-target"), "rb") as f:
                head = f.read(16)
            check(r.returncode == 0 and os.path.islink(path("a-link")) and head != b"the link's file"
                  and (head == b"SQLite format 3\x00") == (not compress),
                  "make_errlog %s writes through a-link (%d: %s, %r)" % (" ".join(compress), r.returncode, r.stderr.strip(), head))
            check(not [n for n in os.listdir(tmp) if ".building" in n],
                  "make_errlog %s leaves no building file beside a-link's target" % " ".join(compress))

        # 7. cstr_probe unpack of a missing or unreadable input fails and writes nothing.
        for src in (path("no-such.errlog"), path("a-folder")):
            r = subprocess.run([probe, "unpack", src, path("unpacked.sql3")], capture_output=True, text=True)
            check(r.returncode == 1 and r.stderr.strip() and not os.path.exists(path("unpacked.sql3")),
                  "cstr_probe unpack of %s fails (%d: %s)" % (os.path.basename(src), r.returncode, r.stderr.strip()))

    print("%d failure(s)" % len(failures))
    return 1 if failures else 0


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "make":
        parser = argparse.ArgumentParser(prog="errlog_maker.py make")
        parser.add_argument("--events", type=int, default=10000)
        parser.add_argument("--seed", type=int, default=1)
        parser.add_argument("--version", choices=VERSIONS, default="1.2")
        parser.add_argument("--compress", type=int, choices=PYTHON_CODES)
        parser.add_argument("output")
        return make(parser.parse_args(sys.argv[2:]))
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    args = parser.parse_args()
    return cross_check(args.build)


if __name__ == "__main__":
    sys.exit(main())
