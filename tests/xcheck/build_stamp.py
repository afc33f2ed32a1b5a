#!/usr/bin/env python3
"""The digest by which ./run.sh decides that nothing needs building (scripts/build-stamp.sh), on
a git checkout of its own in a temporary folder with a stand-in for dpkg-query: it stays the same
while nothing changes (an ignored file in build/ included), and changes with every change a build
must see: a source edited, staged or deleted, a new source not yet added, a CMake file or a
resource changed, a package of install-deps.sh that went missing. Undoing a change gives the first
digest back."""
import os
import shutil
import stat
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), 'support'))
from gfx_common import args  # noqa: E402

# Prints "<name> <version> install ok installed" for each asked package listed in $INSTALLED (in
# the order asked, as dpkg-query does).
FAKE_DPKG_QUERY = """#!/usr/bin/env python3
import os, sys
installed = set(open(os.environ['INSTALLED']).read().split())
asked = sys.argv[3:]
for p in asked:
    if p in installed:
        print(p, '1.0 install ok installed')
sys.exit(0 if all(p in installed for p in asked) else 1)
"""


def main():
    _, source = args()
    failures = []
    with tempfile.TemporaryDirectory() as root:
        repo = os.path.join(root, 'repo')
        os.makedirs(os.path.join(repo, 'scripts'))
        for name in ('build-stamp.sh', 'install-deps.sh'):
            shutil.copy(os.path.join(source, 'scripts', name), os.path.join(repo, 'scripts', name))
        fakebin = os.path.join(root, 'bin')
        os.makedirs(fakebin)
        with open(os.path.join(fakebin, 'dpkg-query'), 'w') as f:
            f.write(FAKE_DPKG_QUERY)
        os.chmod(os.path.join(fakebin, 'dpkg-query'), stat.S_IRWXU)
        packages = subprocess.run([os.path.join(repo, 'scripts', 'install-deps.sh'), '--packages'], check=True,
                                  capture_output=True, text=True).stdout.split()
        installed = os.path.join(root, 'installed')
        env = dict(os.environ, PATH=fakebin + os.pathsep + os.environ['PATH'], INSTALLED=installed,
                   GIT_AUTHOR_NAME='t', GIT_AUTHOR_EMAIL='t@t', GIT_COMMITTER_NAME='t', GIT_COMMITTER_EMAIL='t@t')

        def sh(*cmd):
            subprocess.run(cmd, cwd=repo, env=env, check=True, capture_output=True)

        def write(rel, text):
            path = os.path.join(repo, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, 'w') as f:
                f.write(text)

        def set_installed(names):
            with open(installed, 'w') as f:
                f.write('\n'.join(names) + '\n')

        def digest():
            return subprocess.run([os.path.join(repo, 'scripts', 'build-stamp.sh')], cwd=root, env=env, check=True,
                                  capture_output=True, text=True).stdout.strip()

        set_installed(packages)
        write('.gitignore', 'build/\n')
        write('CMakeLists.txt', 'project(x)\n')
        write('src/a.cpp', 'int a;\n')
        write('resources/icon.txt', 'icon\n')
        sh('git', 'init', '-q')
        sh('git', 'add', '-A')
        sh('git', 'commit', '-qm', 'first')
        first = digest()

        remembered = []

        def edit_twice(rel, first_text, second_text):
            path = os.path.join(repo, rel)
            write(rel, first_text)
            st = os.stat(path)
            remembered.append(digest())
            write(rel, second_text)
            os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))

        def check(what, same):
            now = digest()
            ok = (now == first) == same
            print(('ok   ' if ok else 'FAIL ') + what)
            if not ok:
                failures.append(what)

        check('asked again', True)
        write('build/out.o', 'object\n')
        check('an ignored file in build/', True)
        cases = [
            ('a source edited', lambda: write('src/a.cpp', 'int a = 1;\n'), lambda: sh('git', 'checkout', '--', 'src/a.cpp')),
            # The same size and modification time as the first edit: its content tells.
            ('a source edited twice', lambda: edit_twice('src/a.cpp', 'int a = 3;\n', 'int a = 4;\n'),
             lambda: sh('git', 'checkout', '--', 'src/a.cpp')),
            ('a source edited and staged', lambda: (write('src/a.cpp', 'int a = 2;\n'), sh('git', 'add', 'src/a.cpp')),
             lambda: sh('git', 'reset', '-q', '--hard')),
            ('a source deleted', lambda: os.remove(os.path.join(repo, 'src/a.cpp')), lambda: sh('git', 'checkout', '--', 'src/a.cpp')),
            ('a new source not yet added', lambda: write('src/b.cpp', 'int b;\n'), lambda: os.remove(os.path.join(repo, 'src/b.cpp'))),
            ('a CMake file changed', lambda: write('CMakeLists.txt', 'project(y)\n'), lambda: sh('git', 'checkout', '--', 'CMakeLists.txt')),
            ('a resource changed', lambda: write('resources/icon.txt', 'other\n'),
             lambda: sh('git', 'checkout', '--', 'resources/icon.txt')),
            ('a package went missing', lambda: set_installed([p for p in packages if p != 'qt6-base-dev']),
             lambda: set_installed(packages)),
        ]
        for what, change, undo in cases:
            remembered.clear()
            change()
            check(what + ' changes the digest', False)
            if remembered:
                ok = digest() != remembered[0]
                print(('ok   ' if ok else 'FAIL ') + what + ': the second edit changes it again')
                if not ok:
                    failures.append(what)
            undo()
            check(what + ', undone, gives it back', True)
    print('%d passed, %d failed' % (3 + 2 * len(cases) - len(failures), len(failures)))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
