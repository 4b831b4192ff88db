#!/bin/sh
# scripts/check-summary over the results of a real ctest run of a small
# project made here: a test that ctest stops at its time limit is named as
# timed out (ctest's JUnit file does not tell it from any other failure),
# a failure is named as failed, raw object bytes as GoogleTest prints them
# are not shown, and the status is 1.
#
# usage: check_summary_test.sh SOURCE_DIR
set -u

source_dir=${1:?usage: check_summary_test.sh SOURCE_DIR}

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

tmp=$(mktemp -d "${TMPDIR:-/tmp}/haldrin-check-summary-test.XXXXXX") || exit 1
trap 'rm -rf "$tmp"' EXIT

mkdir "$tmp/project"
cat >"$tmp/project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(summary_probe NONE)
enable_testing()
add_test(NAME Probe.Passes COMMAND true)
add_test(NAME Probe.Hangs COMMAND sh -c "echo waiting for a reply; exec sleep 60")
set_tests_properties(Probe.Hangs PROPERTIES TIMEOUT 2)
add_test(NAME Probe.FailsOnAValue COMMAND sh -c
  "echo 'Expected equality of these values:'; echo '  Which is: 8-byte object <01-02 03-04 A5-B6 C7-D8>'; echo '  Which is: 300-byte object <00-11 22-33 ... 44-55>'; exit 1")
CMAKE
if ! cmake -S "$tmp/project" -B "$tmp/build" >"$tmp/cmake.log" 2>&1; then
  cat "$tmp/cmake.log" >&2
  echo "FAIL: the probe project does not configure" >&2
  exit 1
fi
ctest --test-dir "$tmp/build" -j 3 --output-on-failure \
  --output-junit "$tmp/junit.xml" >"$tmp/ctest.log" 2>&1

status=0
python3 "$source_dir/scripts/check-summary" "$tmp/junit.xml" "$tmp/ctest.log" \
  "$tmp/junit.xml" "$tmp/ctest.log" >"$tmp/summary" 2>&1 || status=$?
echo "the summary:"
sed 's/^/  | /' "$tmp/summary"

[ "$status" -eq 1 ] || fail "status $status, not 1"
# After its limit of 2 s, or a little more on a busy machine.
grep -Eq '^  TIMED OUT Probe\.Hangs \(stopped by ctest after [2-9] s' "$tmp/summary" ||
  fail "Probe.Hangs is not named as timed out after its 2 s"
grep -q '^    | waiting for a reply$' "$tmp/summary" ||
  fail "the end of Probe.Hangs' output is not shown"
grep -q '^  FAILED Probe\.FailsOnAValue ' "$tmp/summary" ||
  fail "Probe.FailsOnAValue is not named as failed"
grep -q 'TIMED OUT Probe\.FailsOnAValue' "$tmp/summary" &&
  fail "Probe.FailsOnAValue is named as timed out"
grep -q '^    |   Which is: 8-byte object (bytes not shown)$' "$tmp/summary" ||
  fail "the 8-byte object is not shown as such"
grep -q '^    |   Which is: 300-byte object (bytes not shown)$' "$tmp/summary" ||
  fail "the 300-byte object (printed in part) is not shown as such"
grep -Eq '01-02|A5-B6|44-55' "$tmp/summary" && fail "raw object bytes are shown"
grep -q 'every test: 1 passed, 0 skipped, 2 FAILED (1 of them timed out)$' "$tmp/summary" ||
  fail "the counts line is not '1 passed, 0 skipped, 2 FAILED (1 of them timed out)'"
# The same runs read twice, as the two trees: the closing line adds them up.
grep -qx 'tests: 2 passed, 4 failed, 0 skipped' "$tmp/summary" ||
  fail "the closing line is not 'tests: 2 passed, 4 failed, 0 skipped'"

[ "$failures" -eq 0 ] || exit 1
