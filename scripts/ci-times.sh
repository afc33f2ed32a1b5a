#!/usr/bin/env bash
# Where a build's time went, from the .ninja_log of a build folder (build/ unless given): the time
# spent compiling, linking and in other steps (summed over the steps, so on N cores the wall clock
# is about the sum over N), each target's share, and the costliest single steps.
#   scripts/ci-times.sh [build-folder] [number of steps listed, 25 unless given]
set -euo pipefail
dir=${1:-build}
top=${2:-25}
log=$dir/.ninja_log
if [ ! -f "$log" ]; then
  echo "ci-times: no $log (build the folder first)" >&2
  exit 1
fi

# The log keeps every run; a step built again is listed again, so only its last entry counts. A
# step with several outputs has a line per output (same times and command hash): it counts once,
# under its first output.
awk -F'\t' -v top="$top" '
  NR == 1 || /^#/ { next }
  {
    step = $1 "/" $2 "/" $5
    if (step == last) next
    last = step
    cost[$4] = ($2 - $1) / 1000.0; end = ($2 > end ? $2 : end)
  }
  END {
    for (out in cost) {
      kind = "other"
      if (out ~ /\.(o|obj)$/) kind = "compile"
      else if (out ~ /\.(a|so)$/) kind = "archive"
      else if (out !~ /\// || out ~ /(tests|tools|bench|fuzz|app)\/[^\/.]+$/) kind = "link"
      sum[kind] += cost[out]; n[kind]++; total += cost[out]
      target = out
      if (match(out, /CMakeFiles\/[^\/]+\.dir/)) target = substr(out, RSTART + 11, RLENGTH - 15)
      else { sub(/.*\//, "", target) }
      per[target] += cost[out]
    }
    printf "ci-times: %s: %.0f s of steps (wall clock of the last run: %.0f s)\n", FILENAME, total, end / 1000.0
    for (kind in sum) printf "  %-8s %5d steps %8.0f s\n", kind, n[kind], sum[kind]
    print "  per target (compile and link):"
    cmd = "sort -k2 -rn | head -n 20"
    for (t in per) printf "    %-40s %8.0f s\n", t, per[t] | cmd
    close(cmd)
    printf "  the %d costliest steps:\n", top
    cmd = "sort -k1 -rn | head -n " top
    for (out in cost) printf "    %8.1f s  %s\n", cost[out], out | cmd
    close(cmd)
  }' "$log"
