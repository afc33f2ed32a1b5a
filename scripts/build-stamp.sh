#!/usr/bin/env bash
# Prints a digest of what a build of this checkout is made from: the sources as git sees them (the
# index, and the content of every file that differs from it or is untracked but not ignored; a
# deleted one as gone) and the packages of install-deps.sh as dpkg has them installed. Any change
# to a source, a CMake file or a resource, and any of those packages that went missing, changes
# it. Fails outside a git checkout. Usage: scripts/build-stamp.sh
set -euo pipefail
cd "$(dirname "$0")/.."
git rev-parse --is-inside-work-tree >/dev/null 2>&1
{
  git ls-files -s
  mapfile -d '' changed < <(git ls-files -z -m -o --exclude-standard | sort -zu)
  present=()
  for f in "${changed[@]}"; do
    if [ -f "$f" ]; then present+=("$f"); else echo "gone $f"; fi
  done
  if [ ${#present[@]} -gt 0 ]; then
    printf '%s\n' "${present[@]}"
    printf '%s\n' "${present[@]}" | git hash-object --stdin-paths
  fi
  mapfile -t packages < <(scripts/install-deps.sh --packages)
  dpkg-query -W -f='${Package} ${Version} ${Status}\n' "${packages[@]}" 2>/dev/null || true
} | sha256sum | cut -d' ' -f1
