"""The two proxy tools as the xcheck scripts run them: `xkrproxy_service` started with its
options until it prints its port, stopped by "quit" on its standard input; an alias file of one
SQLite database; and a private home for each process."""
import os
import subprocess


class Service:
    def __init__(self, build, env, *options):
        self.proc = subprocess.Popen([os.path.join(build, "tools", "xkrproxy_service"), *options],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        line = self.proc.stdout.readline().split()
        if len(line) != 2 or line[0] != "port":
            raise SystemExit("xkrproxy_service did not start")
        self.port = int(line[1])

    def stop(self):
        self.proc.stdin.write("quit\n")
        self.proc.stdin.flush()
        if self.proc.wait(timeout=60) != 0:
            raise SystemExit("xkrproxy_service failed")


def write_aliases(folder, db_file, extra=""):
    """XKRAliases.ini in folder (mode 0600, as the service requires) with the alias Main."""
    path = os.path.join(folder, "XKRAliases.ini")
    with open(path, "w") as f:
        f.write("[Main]\r\nMIDDLEWARE=SQLite3\r\nDB_NAME=%s\r\n%s" % (db_file, extra))
    os.chmod(path, 0o600)
    return path


def private_env(folder, name):
    """The environment of a process whose settings, data and temporary files live in
    folder/name (mode 0700), apart from the other processes of the check."""
    home = os.path.join(folder, name)
    os.makedirs(home, mode=0o700)
    return dict(os.environ, XDG_DATA_HOME=os.path.join(home, "data"), XDG_CONFIG_HOME=os.path.join(home, "config"),
                TMPDIR=home)
