#!/usr/bin/env bash
# Prints a digest of what a build of this checkout is made from: the sources as git sees them (the
# index, and every file that differs from it or is untracked but not ignored, with its size and
# modification time; a deleted one as gone) and the packages of install-deps.sh as dpkg has them
# installed. Any change to a source, a CMake file or a resource, and any of those packages that
# went missing, changes it. Fails outside a git checkout. Usage: scripts/build-stamp.sh
set -euo pipefail
cd "$(dirname "$0")/.."
git rev-parse --is-inside-work-tree >/dev/null 2>&1
{
  git ls-files -s
  git ls-files -z -m -o --exclude-standard | sort -zu | while IFS= read -r -d '' f; do
    if [ -e "$f" ] || [ -L "$f" ]; then stat -c '%n %s %Y' -- "$f"; else echo "$f gone"; fi
  done
  mapfile -t packages < <(scripts/install-deps.sh --packages)
  dpkg-query -W -f='${Package} ${Version} ${Status}\n' "${packages[@]}" 2>/dev/null || true
} | sha256sum | cut -d' ' -f1
