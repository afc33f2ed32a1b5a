#!/usr/bin/env python3
"""A per-user temporary folder planted by someone else: $TMPDIR/orvandel-<uid> made beforehand as
a symbolic link to a folder of the planter's, as a folder that everyone may write, or as a folder
of another user. The programs refuse it and say why instead of ending on an uncaught error: the
command-line tools (p2p_node, analyzer_driver, sqlite_engine_probe) write "<tool>: <reason>" on
standard error and exit with status 1; vantrel, under Xvfb, shows the reason in a message box
titled "Analyzer" and exits with status 1 once it is closed. Nothing is written into the planted
folder."""
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), 'support'))
from gfx_common import args
from xvfb_common import run_under_xvfb, stop, wait_window, xdo

SCREEN = (1000, 700)
REASON = 'is not a private folder'


def plant(tmp, kind):
    """A fresh TMPDIR whose orvandel-<uid> is planted as `kind`; (TMPDIR, the planted target)."""
    base = os.path.join(tmp, kind)
    os.makedirs(base)
    name = os.path.join(base, 'orvandel-%d' % os.geteuid())
    target = os.path.join(base, 'elsewhere')
    os.makedirs(target)
    if kind == 'link':
        os.symlink(target, name)
    elif kind == 'shared':
        os.makedirs(name)
        os.chmod(name, 0o777)
        target = name
    else:
        os.makedirs(name, 0o700)
        os.chown(name, 65534, 65534)
        target = name
    return base, target


def scenario(build, tmp, c):
    kinds = ['link', 'shared'] + (['foreign'] if os.geteuid() == 0 else [])
    tools = [('p2p_node', [os.path.join(build, 'tools', 'p2p_node')]),
             ('analyzer_driver', [os.path.join(build, 'tools', 'analyzer_driver')]),
             ('sqlite_engine_probe', [os.path.join(build, 'tools', 'sqlite_engine_probe'), 'load'])]
    for kind in kinds:
        base, target = plant(tmp, kind)
        env = dict(os.environ, TMPDIR=base, XDG_DATA_HOME=os.path.join(base, 'data'),
                   XDG_CONFIG_HOME=os.path.join(base, 'config'))
        for name, command in tools:
            r = subprocess.run(command, env=dict(env, QT_QPA_PLATFORM='offscreen'), stdin=subprocess.DEVNULL,
                               capture_output=True, text=True, timeout=120)
            what = '%s, %s folder' % (name, kind)
            c.expect(what + ': exit status 1', r.returncode == 1, (r.returncode, r.stderr[-300:]))
            c.expect(what + ': the reason on standard error', r.stderr.startswith(name + ': ') and REASON in r.stderr,
                     r.stderr[-300:])
            c.expect(what + ': no uncaught error', 'terminate called' not in r.stderr, r.stderr[-300:])
        c.expect(kind + ' folder: nothing written into it', os.listdir(target) == [], os.listdir(target))

        p = subprocess.Popen([os.path.join(build, 'app', 'vantrel')], env=dict(env, QT_QPA_PLATFORM='xcb'),
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        try:
            box = wait_window('Analyzer', timeout=60)
            c.expect('vantrel, %s folder: a message box says why' % kind, box is not None and p.poll() is None,
                     p.poll())
            if box:
                xdo('windowactivate', '--sync', xdo('search', '--name', '^Analyzer$').split()[0], check=False)
                time.sleep(0.3)
                xdo('key', 'Return')
            try:
                _, err = p.communicate(timeout=30)
            except subprocess.TimeoutExpired:
                err = ''
            c.expect('vantrel, %s folder: exit status 1 once the box is closed' % kind, p.returncode == 1, p.returncode)
            c.expect('vantrel, %s folder: the reason on standard error' % kind, REASON in (err or ''), err)
        finally:
            stop(p)
        shutil.rmtree(base, ignore_errors=True)


def main():
    build, _ = args()
    return run_under_xvfb(__file__, SCREEN, (), lambda fbdir, tmp, c: scenario(build, tmp, c))


if __name__ == '__main__':
    sys.exit(main())
