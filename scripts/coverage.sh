#!/usr/bin/env bash
# Coverage of the tests: builds Vantrel with gcc's coverage counters at -O0 in build-cov/
# (-DVT_COVERAGE=ON), runs the tests from a clean state (every count and every recorded raise of
# an earlier run removed first) and prints per folder of the sources: lines, branches and raise
# sites, run/total and %.
#
#   scripts/coverage.sh [-R REGEX] [-E REGEX] [--missed FILE] [-j N] [--no-build]
#     -R REGEX       run only the ctest tests whose names match (quick iterations; the table then
#                    shows what those tests reach)
#     -E REGEX       leave out the ctest tests whose names match
#     --missed FILE  write the raise sites never run to FILE, one a line: "file:line: text"
#     -j N           parallel build, test and gcov jobs (default 3)
#     --no-build     use build-cov/ as it stands
#
# Lines and branches come from Debian's gcovr over the .gcda counts. Branches leave out the edges
# gcc adds for calls that may throw (--exclude-throw-branches) and those gcov finds unreachable
# (--exclude-unreachable-branches): they are the branches of the code as written.
#
# Raise sites are every `throw`, every call of the project's raise helpers and every use of a
# macro that raises (VT_ASSERT), found in platform/, i-libs/, app/ and (apart) tools/ by
# scripts/coverage/report.py. A site counts as run only when the raise itself happened, which
# line counts cannot show where the condition and the raise share a line (`if (x) throw E(...)`):
# the coverage build links every program with scripts/coverage/raise_recorder.c, which stands in
# front of the C++ runtime's throw, rethrow and std::rethrow_exception and writes the call stack
# of each raise that happened to build-cov/raise-record/; report.py maps each stack's frames to
# source lines with addr2line and marks the throw's own line and, through the chain of raise
# helpers, the line that called the helper. A condition evaluated without raising leaves no stack.
# The header of report.py gives the details. Sites no test can reach are named with the reason in
# scripts/coverage/exceptions.txt: they stay in the total and are shown apart.
#
# Needs gcc (Debian's default compiler; the configure refuses another). Not part of test.sh: the
# build at -O0 with counters doubles CI's time.
set -euo pipefail
cd "$(dirname "$0")/.."

filter=""
exclude=""
missed=""
jobs=3
build=1
while [ $# -gt 0 ]; do
  case "$1" in
    -R) filter="$2"; shift 2 ;;
    -E) exclude="$2"; shift 2 ;;
    --missed) missed="$(realpath -m "$2")"; shift 2 ;;
    -j) jobs="$2"; shift 2 ;;
    --no-build) build=0; shift ;;
    -h|--help) sed -n '2,17p' "$0"; exit 0 ;;
    *) echo "coverage.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

./scripts/install-deps.sh

out=build-cov
if [ "$build" = 1 ]; then
  launcher=()
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVT_DEBUG_INFO=lines \
    -DVT_COVERAGE=ON -DVT_BENCH=OFF "${launcher[@]}" >/dev/null
  cmake --build "$out" -j"$jobs"
fi

# A clean state: no count and no recorded raise of an earlier run.
find "$out" -name '*.gcda' -delete
record="$(realpath "$out")/raise-record"
rm -rf "$record" "$out/coverage"
mkdir -p "$record" "$out/coverage"
# Tests that drop to another user in a child process record their raises here too.
chmod 1777 "$record"

ctest_args=(--test-dir "$out" -j"$jobs" --output-on-failure)
if [ -n "$filter" ]; then ctest_args+=(-R "$filter"); fi
if [ -n "$exclude" ]; then ctest_args+=(-E "$exclude"); fi
set +e
VT_RAISE_RECORD_DIR="$record" ctest "${ctest_args[@]}" > "$out/coverage/ctest.log" 2>&1
ctest_rc=$?
set -e
grep -E "tests passed|tests failed|^\s+[0-9]+ - .*\((Failed|Timeout|SEGFAULT|Subprocess)" "$out/coverage/ctest.log" || true

gcovr -r . --object-directory "$out" -j "$jobs" \
  --filter 'platform/' --filter 'i-libs/' --filter 'app/' --filter 'tools/' \
  --exclude-throw-branches --exclude-unreachable-branches --gcov-ignore-parse-errors \
  --json-summary "$out/coverage/summary.json" >/dev/null

report_args=(--source . --record-dir "$record" --gcovr-summary "$out/coverage/summary.json")
if [ -n "$missed" ]; then report_args+=(--missed "$missed"); fi
python3 scripts/coverage/report.py "${report_args[@]}"
if [ "$ctest_rc" -ne 0 ]; then
  echo "coverage.sh: some tests failed (see $out/coverage/ctest.log); the table counts what ran"
fi
exit "$ctest_rc"
