"""The analyzer's main window under Xvfb, checked against the sqlite3 tool: analyzer_driver opens a
log made by make_errlog from its command line, and the eight filter boxes and the first 200 listed
events must be what the tool reads from the decoded copy (events of the same time as sets). The
list is then scrolled with real keys and the wheel (a click on a row, Down past the bottom row,
Page Down, Up past the top row, wheel notches), then, with a column widened past the window, sideways
with real clicks on the horizontal scroll bar (its arrows, its track, Down at once): after each, the
list as the screen shows it must be what a full render of it shows (a scroll moves the rows and
columns that stay and draws only the others). Then a
program is chosen in its box and a summary text is typed into the summary edit with xdotool (real
keys), and the list is compared again; a screenshot of the window must not be blank. A cut copy of
the log is then opened: the real error box says so, and once it is closed the window still lists
the open log with its count and caption; a database that is no log leaves nothing shown, no count
and the bare caption. Last, the
real `vantrel` is started on another log: it must still run after 3 s and have made the eight
indexes on its copy."""
import json
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), 'support'))
from gfx_common import args  # noqa: E402
from xvfb_common import Demo, click, run_under_xvfb, wait_window, xdo  # noqa: E402

SCREEN = (1400, 720)
# The filter boxes in the order they are filled, with their columns.
BOXES = [('CBClientIP', 'client_ip'), ('CBClientName', 'client_name'), ('CBProgName', 'prog_name'),
         ('CBProgVersion', 'prog_version'), ('CBTSEClientName', 'tse_client_name'), ('CBProgUser', 'user_name'),
         ('CBClientUser', 'machine_user'), ('CBClass', 'entry_class')]
ROW_SQL = ("select rowid, cast(round(log_time * 86400000) as integer), ifnull(client_ip, ''), "
           "ifnull(client_name, ''), ifnull(machine_user, ''), ifnull(tse_client_name, ''), ifnull(prog_pid, 0), "
           "ifnull(thread_id, 0), ifnull(prog_name, ''), ifnull(prog_version, ''), ifnull(user_name, ''), "
           "ifnull(entry_class, ''), ifnull(summary, '') from log where %s order by log_time desc limit %d")


def sqlite_json(db, sql):
    out = subprocess.run(['sqlite3', '-readonly', '-json', db, sql], check=True, capture_output=True, text=True).stdout
    return json.loads(out) if out.strip() else []


class Analyzer(Demo):
    STRIP = False  # the status text keeps its leading blanks

    def state(self):
        s = {}
        for line in self.ask('state'):
            if line.startswith('status '):
                s['status'] = line[7:]
            else:
                for part in line.split()[1:4]:
                    k, v = part.split('=')
                    s[k] = int(v)
        return s

    def wait_listed(self, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline:
            s = self.state()
            if s['loaded'] and not s['refresh']:
                return s
            time.sleep(0.05)
        raise RuntimeError('not listed')

    def boxes(self):
        return {b['name']: b for b in (json.loads(line[4:]) for line in self.ask('boxes'))}

    def rows(self, n):
        return [json.loads(line[4:]) for line in self.ask('rows %d' % n)]

    def geom(self, name):
        return tuple(map(int, self.ask('geom ' + name)[0].split()[1:]))


def grouped(rows):
    """Rows as [(time, set of rows)] in order: events of the same time may come in any order."""
    groups = []
    for r in rows:
        r = tuple(r)
        if not groups or groups[-1][0] != r[1]:
            groups.append((r[1], set()))
        groups[-1][1].add(r)
    return groups


def tool_rows(db, where, n):
    return [list(r.values()) for r in sqlite_json(db, ROW_SQL % (where, n))]


def compare_rows(c, what, d, db, where):
    ours = d.rows(200)
    theirs = tool_rows(db, where, 200)
    c.expect(what + ': 200 rows or all of them', len(ours) == min(200, len(tool_rows(db, where, 100000))), len(ours))
    # The last group may be cut by the limit on either side: compare the complete groups.
    g1, g2 = grouped(ours), grouped(theirs)
    c.expect(what + ': rows as the tool lists them', g1[:-1] == g2[:-1] and (g1[-1][0] == g2[-1][0] if g1 else not g2),
             (g1[:2], g2[:2]))


def scenario(build, tmp, c):
    log = os.path.join(tmp, 'events.errlog')
    subprocess.run([os.path.join(build, 'tools', 'make_errlog'), '--events', '20000', '--seed', '3', '--compress', '6',
                    log], check=True)
    db = os.path.join(tmp, 'events.sql3')
    d = Analyzer(os.path.join(build, 'tools', 'analyzer_driver'), [log])
    try:
        s = d.wait_listed()
        c.expect('the caption names the file', d.ask('state')[0].endswith('caption=Analyzer - events.errlog'), s)
        c.expect('the status counts', s['status'] == '  %d entries' % min(20000, s['rows']) or
                 s['status'] == '  More than 50000 entries', s)
        boxes = d.boxes()
        for name, column in BOXES:
            values = [r['v'] if r['v'] is not None else ''
                      for r in sqlite_json(db, 'select distinct %s as v from log order by %s' % (column, column))]
            c.expect(name + ' holds *all* and the distinct values', boxes[name]['items'] == ['*all*'] + values,
                     (boxes[name]['items'][:4], values[:3]))
            c.expect(name + ' shows *all*', boxes[name]['index'] == 0)
        compare_rows(c, 'everything', d, db, '1=1')

        # Scrolls with real input, each checked against a full render of the list on the screen.
        gx, gy, gw, gh = d.geom('VGData')
        click(gx + 300, gy + 20 + 19 * 3 + 9)
        rows = (gh - 20) // 19
        steps = [('Down to the bottom row', ['key', '--delay', '20'] + ['Down'] * (rows - 4)),
                 ('Down past the bottom row', ['key', 'Down']), ('three more Down', ['key', '--delay', '20'] + ['Down'] * 3),
                 ('Page Down', ['key', 'Page_Down']), ('Up to the top row', ['key', '--delay', '20'] + ['Up'] * (rows - 1)),
                 ('Up past the top row', ['key', 'Up']), ('a wheel notch down', ['click', '5']),
                 ('two wheel notches up', ['click', '--repeat', '2', '4'])]
        def same_as_full(what):
            time.sleep(0.4)
            d.ask('state')
            shown = os.path.join(tmp, 'shown.bmp')
            full = os.path.join(tmp, 'full.bmp')
            d.ask('gridshot ' + shown)
            d.ask('repaint')
            d.ask('gridshot ' + full)
            same = open(shown, 'rb').read() == open(full, 'rb').read()
            c.expect(what + ': the list shows what a full render shows', same)

        for what, keys in steps:
            xdo(*keys)
            same_as_full(what)

        # Sideways: the summary column widened past the window, then the horizontal scroll bar
        # clicked (each arrow a small step, the track a page).
        def hbar():
            return d.ask('hbar')[0].split()[1:]

        widened = d.ask('widen 11 1400')
        bar = widened[-1].split()[1:]
        c.expect('a widened column makes a horizontal scroll bar', len(widened) == 2 and bar != ['none'], widened)
        if len(widened) == 2 and bar != ['none']:
            narrow = int(widened[0].split()[1])
            same_as_full('the column widened')
            bx, by, bw, bh, _ = map(int, bar)
            arrow_b, arrow_a, middle = bx + bw - bh // 2, bx + bh // 2, by + bh // 2
            sideways = [('the right arrow clicked', arrow_b, 1), ('the right arrow clicked three times', arrow_b, 3),
                        ('the track clicked right of the thumb', arrow_b - bh - 4, 1),
                        ('the left arrow clicked', arrow_a, 1), ('the left arrow clicked twice', arrow_a, 2)]
            for what, x, times in sideways:
                before = hbar()[4]
                xdo('mousemove', x, middle)
                for _ in range(times):
                    xdo('click', 1)
                    time.sleep(0.1)
                c.expect(what + ': the list moved sideways', hbar()[4] != before, (before, hbar()))
                same_as_full(what)
            before = hbar()[4]
            xdo('mousemove', arrow_b, middle)
            xdo('click', 1)
            xdo('key', '--delay', '20', 'Down', 'Down', 'Down')
            c.expect('the right arrow and three Down: the list moved sideways', hbar()[4] != before, (before, hbar()))
            same_as_full('the right arrow and three Down')
            d.ask('widen 11 %d' % narrow)
            same_as_full('the column narrow again')

        # A program chosen in its box, then a summary text typed into the edit.
        program = sqlite_json(db, 'select prog_name as v from log group by prog_name order by count(*) desc limit 1')[0]['v']
        c.expect('the program is chosen', d.ask('choose CBProgName ' + program)[0] != 'chosen -1')
        d.wait_listed()
        quoted = program.replace("'", "''")
        compare_rows(c, 'program ' + program, d, db, "prog_name = '%s'" % quoted)
        x, y, w, h = d.geom('EDSummary')
        click(x + w // 2, y + h // 2)
        text = 'ion'
        xdo('type', '--delay', '30', text)
        time.sleep(0.3)
        s = d.wait_listed()
        compare_rows(c, 'program and summary', d, db, "prog_name = '%s' and summary like '%%%s%%'" % (quoted, text))
        count = sqlite_json(db, "select count(*) as n from log where prog_name = '%s' and summary like '%%%s%%'"
                            % (quoted, text))[0]['n']
        expected = ('  No matching entries' if count == 0 else '  1 entry' if count == 1 else
                    '  More than 50000 entries' if count >= 50000 else '  %d entries' % count)
        c.expect('the status counts the filtered events', s['status'] == expected, (s['status'], expected))

        shot = os.path.join(tmp, 'analyzer.bmp')
        pixel = d.shot(shot)
        seen = set()
        data = open(shot, 'rb').read()
        c.expect('the screenshot has a size', len(data) > 100000, len(data))
        for yy in range(0, 600, 3):
            for xx in range(0, 1300, 7):
                try:
                    seen.add(pixel(xx, yy))
                except IndexError:
                    pass
        c.expect('the screenshot is not blank', len(seen) > 8, len(seen))
        keep = os.environ.get('VT_ANALYZER_SHOT')
        if keep:
            shutil.copy(shot, keep)

        # A cut log: the error box, then the log that is still open, as it was.
        before = d.ask('state')
        cut = os.path.join(tmp, 'cut.errlog')
        with open(log, 'rb') as f:
            data = f.read()
        with open(cut, 'wb') as f:
            f.write(data[:len(data) // 2])
        d.p.stdin.write('open ' + cut + '\n')
        d.p.stdin.flush()
        box = wait_window('Erreur') or wait_window('Error')
        c.expect('a cut log shows the error box', box is not None)
        if box:
            xdo('windowactivate', '--sync', box[1][4], check=False)
            xdo('key', 'Escape')
            wait_window(box[0], present=False)
        answer = d.read_until('end')
        c.expect('the cut log is not opened', answer == ['opened 0'], answer)
        after = d.ask('state')
        c.expect('after the failed open the log is still listed with its count and caption', after == before,
                 (before, after))
        c.expect('no copy of the cut log is made', not os.path.exists(os.path.join(tmp, 'cut.sql3')))

        # A database that is no log: it fails after the old log was closed, so nothing is shown.
        other = os.path.join(tmp, 'other.sql3')
        subprocess.run(['sqlite3', other, 'create table t(x)'], check=True)
        d.p.stdin.write('open ' + other + '\n')
        d.p.stdin.flush()
        box = wait_window('Erreur') or wait_window('Error')
        c.expect('a database that is no log shows the error box', box is not None)
        if box:
            xdo('windowactivate', '--sync', box[1][4], check=False)
            xdo('key', 'Escape')
            wait_window(box[0], present=False)
        d.read_until('end')
        s = d.state()
        c.expect('then nothing is listed, with no count', s['rows'] == 0 and s['status'] == '' and not s['loaded'], s)
        c.expect('and the caption names no log', d.ask('state')[0].endswith('caption=Analyzer'))
    finally:
        d.quit()

    # The program itself: up for 3 s with its log, the copy indexed.
    log2 = os.path.join(tmp, 'second.errlog')
    subprocess.run([os.path.join(build, 'tools', 'make_errlog'), '--events', '3000', '--seed', '8', '--compress', '8',
                    log2], check=True)
    env = dict(os.environ, QT_QPA_PLATFORM='xcb')
    p = subprocess.Popen([os.path.join(build, 'app', 'vantrel'), log2], env=env)

    def indexes():
        return subprocess.run(['sqlite3', '-readonly', os.path.join(tmp, 'second.sql3'), '.indexes log'],
                              capture_output=True, text=True).stdout.split()
    # The copy is indexed once the open is done (a loaded machine may take a while), then the
    # program stays up for 3 s.
    deadline = time.time() + 60
    while len(indexes()) < 8 and p.poll() is None and time.time() < deadline:
        time.sleep(0.2)
    time.sleep(3)
    alive = p.poll() is None
    c.expect('vantrel stays up', alive, p.returncode)
    if alive:
        p.terminate()
        p.wait(timeout=10)
    out = indexes()
    c.expect('vantrel made the eight indexes', sorted(out) == sorted(
        ['log_log_time_idx', 'log_client_ip_idx', 'log_client_name_idx', 'log_prog_name_idx', 'log_prog_version_idx',
         'log_tse_client_name_idx', 'log_user_name_idx', 'log_machine_user_idx']), out)


def main():
    build, _ = args()
    return run_under_xvfb(__file__, SCREEN, ('sqlite3',), lambda fbdir, tmp, c: scenario(build, tmp, c))


if __name__ == '__main__':
    sys.exit(main())
