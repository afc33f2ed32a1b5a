#!/usr/bin/env bash
# Starts several copies of each unit-test program at once, half of them under the French locale,
# and repeats the round: two processes of the same user must never meet in a shared file, folder,
# port or name. Usage: scripts/run-copies.sh [build dir] [copies] [rounds] [program ...]
set -uo pipefail
build=${1:-build}
copies=${2:-4}
rounds=${3:-3}
shift $(( $# < 3 ? $# : 3 ))
programs=("$@")
[ ${#programs[@]} -gt 0 ] || programs=(vt_rtl_tests vt_core_tests vt_gui_tests vt_xkr_tests vt_net_tests vt_app_tests vt_analyzer_tests)
logs=$(mktemp -d)
failed=0
for round in $(seq 1 "$rounds"); do
  for program in "${programs[@]}"; do
    pids=()
    for copy in $(seq 1 "$copies"); do
      log="$logs/$program.r$round.c$copy.log"
      if [ $((copy % 2)) -eq 0 ]; then
        env LC_ALL=fr_FR.UTF-8 LANG=fr_FR.UTF-8 QT_QPA_PLATFORM=offscreen VT_TEST_LOCALE_RUN=1 \
          "$build/tests/$program" --gtest_brief=1 >"$log" 2>&1 &
      else
        env LC_ALL=C.UTF-8 QT_QPA_PLATFORM=offscreen "$build/tests/$program" --gtest_brief=1 >"$log" 2>&1 &
      fi
      pids+=($!)
    done
    for i in "${!pids[@]}"; do
      if ! wait "${pids[$i]}"; then
        failed=1
        echo "round $round: $program copy $((i + 1)) failed; log: $logs/$program.r$round.c$((i + 1)).log"
        grep -E '^\[  FAILED  \]' "$logs/$program.r$round.c$((i + 1)).log" | head -n 5
      fi
    done
    echo "round $round: $program done"
  done
done
[ "$failed" -eq 0 ] && echo "all copies passed" && rm -rf "$logs"
exit "$failed"
