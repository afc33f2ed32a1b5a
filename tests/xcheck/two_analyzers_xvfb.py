#!/usr/bin/env python3
"""Two `vantrel` processes of the same user started at the same moment under one Xvfb, each on a
log of its own, sharing the per-user folders (data, settings, temporary) and the files beside the
executable: both list their logs (caption, events drawn in the grid, the eight indexes on the
copy), both end through "File" > "Exit" with status 0, and afterwards every file the two wrote in
the shared places is whole: no temporary sibling is left, settings files parse, SQLite files pass
the integrity check, and the copies hold every event of their logs."""
import configparser
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), 'support'))
from gfx_common import args
from xvfb_common import click, read_xwd, region, run_under_xvfb, stop, wait_for, wait_window, xdo

SCREEN = (1400, 1720)
LOGS = (('first', 3000, 4, 6), ('second', 2000, 5, 8))
INDEXES = sorted(['log_log_time_idx', 'log_client_ip_idx', 'log_client_name_idx', 'log_prog_name_idx',
                  'log_prog_version_idx', 'log_tse_client_name_idx', 'log_user_name_idx', 'log_machine_user_idx'])


def sqlite(db, sql):
    return subprocess.run(['sqlite3', '-readonly', db, sql], capture_output=True, text=True).stdout.split()


def files_under(folder):
    for top, _, names in os.walk(folder):
        for name in names:
            yield os.path.join(top, name)


def written_since(folders, start):
    return sorted(p for f in folders for p in files_under(f) if os.path.isfile(p) and os.path.getmtime(p) >= start)


def check_whole(c, path):
    """A file two processes may both have written is whole: it reads, and it parses as its kind."""
    name = os.path.basename(path)
    # A save writes "<name>.<12-character token>.tmp" (or ".new") beside its target and renames it.
    c.expect(name + ': no temporary sibling left', not re.search(r'\.[^.]{12}\.(tmp|new)$', name), path)
    with open(path, 'rb') as f:
        data = f.read()
    if data.startswith(b'SQLite format 3\x00'):
        c.expect(name + ': SQLite integrity', sqlite(path, 'pragma integrity_check') == ['ok'], path)
    elif name.endswith('.ini'):
        parser = configparser.RawConfigParser(strict=False, interpolation=None)
        try:
            parser.read_string(data.decode('utf-8', 'replace'))
            parsed = True
        except configparser.Error:
            parsed = False
        c.expect(name + ': the settings parse', parsed, path)


def scenario(build, fbdir, tmp, c):
    shared = os.path.join(tmp, 'shared')
    env = dict(os.environ, QT_QPA_PLATFORM='xcb', TMPDIR=os.path.join(shared, 'tmp'),
               XDG_DATA_HOME=os.path.join(shared, 'data'), XDG_CONFIG_HOME=os.path.join(shared, 'config'))
    for key in ('TMPDIR', 'XDG_DATA_HOME', 'XDG_CONFIG_HOME'):
        os.makedirs(env[key])
    logs = []
    for stem, events, seed, codec in LOGS:
        log = os.path.join(tmp, stem + '.errlog')
        subprocess.run([os.path.join(build, 'tools', 'make_errlog'), '--events', str(events), '--seed', str(seed),
                        '--compress', str(codec), log], check=True, capture_output=True)
        logs.append((stem, events, log))
    beside = os.path.join(build, 'app')
    start = time.time() - 1
    exe = os.path.join(build, 'app', 'vantrel')
    programs = [subprocess.Popen([exe, log], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
                for _, _, log in logs]
    try:
        windows = []
        for i, (stem, _, _) in enumerate(logs):
            w = wait_window('Analyzer - %s.errlog' % stem, timeout=90)
            c.expect('%s: the window names its log' % stem, w is not None, programs[i].poll())
            windows.append(w)
        if None in windows:
            return
        # One above the other, so that each grid shows.
        for i, w in enumerate(windows):
            xdo('windowmove', '--sync', w[1][4], 0, 10 + i * 860, check=False)
        shot_file = os.path.join(fbdir, 'Xvfb_screen0')
        for i, (stem, _, _) in enumerate(logs):
            def dark_in_grid():
                geo = wait_window('Analyzer - %s.errlog' % stem)[1]
                x, y, w, h = geo[:4]
                grid = (x + 20, y + h - 599 + 58 + 20 + 2, 400, 200)
                return sum(1 for p in region(read_xwd(shot_file), grid) if max(p) < 100)
            c.expect('%s: the grid lists events' % stem, wait_for(dark_in_grid, lambda n: n > 200, timeout=30) > 200)
        for stem, events, _ in logs:
            copy = os.path.join(tmp, stem + '.sql3')
            c.expect('%s: the copy is indexed' % stem, sorted(sqlite(copy, '.indexes log')) == INDEXES)
            c.expect('%s: the copy holds every event' % stem, sqlite(copy, 'select count(*) from log') == [str(events)])
        # "File" > "Exit" in each window: the menu opens on a click, Up reaches its last item.
        for i, (stem, _, _) in enumerate(logs):
            x, y = wait_window('Analyzer - %s.errlog' % stem)[1][:2]
            click(x + 18, y + 10)
            time.sleep(0.4)
            xdo('key', 'Up')
            xdo('key', 'Return')
        for i, (stem, _, _) in enumerate(logs):
            try:
                _, err = programs[i].communicate(timeout=60)
            except subprocess.TimeoutExpired:
                err = ''
            c.expect('%s: "Exit" ends the program with status 0' % stem, programs[i].returncode == 0,
                     (programs[i].returncode, (err or '')[-400:]))
    finally:
        for p in programs:
            stop(p)
    written = written_since([shared, beside], start)
    c.expect('the programs wrote in the shared places', bool(written))
    for path in written:
        check_whole(c, path)


def main():
    build, _ = args()
    return run_under_xvfb(__file__, SCREEN, ('sqlite3',), lambda fbdir, tmp, c: scenario(build, fbdir, tmp, c))


if __name__ == '__main__':
    sys.exit(main())
