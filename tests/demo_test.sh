#!/bin/bash
# `make demo`'s script as a newcomer meets it: the whole demo against the
# real dev service, every step's output labelled; and its start and stop
# with stand-ins for the key service that a loaded machine can produce: one
# slow to say where it listens, one that never starts and lets a TERM go by
# (as a background job's shell does when the TERM arrives before it has
# become the service), and one that dies before it listens. The demo must
# wait for the first, and on every exit path, Ctrl-C included, leave nothing
# running within a second or two.
#
# usage: demo_test.sh BUILD_DIR
#   BUILD_DIR holds haldrin-client and devservice/haldrin-dev-service.
# Exits 77 (skipped) when the dev service was not built. Every wait is
# bounded.
set -u

build_dir=$(cd "${1:?usage: demo_test.sh BUILD_DIR}" && pwd) || exit 1
demo=$(cd "$(dirname "$0")/.." && pwd)/scripts/demo
client=$build_dir/haldrin-client
service=$build_dir/devservice/haldrin-dev-service

SKIP=77
if [ ! -x "$service" ]; then
  echo "SKIP: the dev key service was not built in $build_dir (scripts/bootstrap demo installs cpp-httplib)"
  exit "$SKIP"
fi
command -v curl >/dev/null || { echo "SKIP: curl is not installed"; exit "$SKIP"; }

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

tmp=$(mktemp -d "${TMPDIR:-/tmp}/haldrin-demo-test.XXXXXX") || exit 1
trap 'rm -rf "$tmp"' EXIT

# Whether process $1 runs, a zombie not counted.
running() {
  state=$(sed -n 's/.*) \(.\).*/\1/p' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}

# A build directory whose key service is the stand-in script $2 and whose
# client is the real one; prints its path.
fake_build() {
  dir=$tmp/$1
  mkdir -p "$dir/devservice"
  ln -s "$client" "$dir/haldrin-client"
  printf '#!/bin/sh\n%s\n' "$2" >"$dir/devservice/haldrin-dev-service"
  chmod 755 "$dir/devservice/haldrin-dev-service"
  printf '%s' "$dir"
}

# 1. The real demo: it passes, and each step's output says what it is.
out=$tmp/demo.out
timeout 300 "$demo" "$build_dir" >"$out" 2>&1
status=$?
if [ "$status" -ne 0 ]; then
  fail "the demo exited with status $status; its output:"
  sed 's/^/    | /' "$out" >&2
else
  for expected in \
      '[portal] authorizes this server (' \
      "[portal] the account's keys on the key service now:" \
      '(exit status 1, as expected)' \
      '(exit status 1, as expected: the FAIL line above' \
      'contents of ' \
      '(the scheduling warning is expected in a demo'; do
    grep -qF -- "$expected" "$out" || fail "the demo never says: $expected"
  done
  # The service's raw answers never stand alone on a line.
  if grep -qxE 'authorized|\[|\]|  "ssh-.*' "$out"; then
    fail "the demo shows an unlabelled answer of the service:"
    grep -nxE 'authorized|\[|\]|  "ssh-.*' "$out" | sed 's/^/    | /' >&2
  fi
  last=$(tail -n 1 "$out")
  [ "$last" = "demo finished: every step above did what it says" ] ||
    fail "the demo's last line is not its own: $last"
fi

# 2. A service that takes two seconds to start: the demo waits for it.
slow=$(fake_build slow "sleep 2; exec '$service' \"\$@\"")
timeout 300 "$demo" "$slow" >"$tmp/slow.out" 2>&1
status=$?
if [ "$status" -ne 0 ]; then
  fail "with a service slow to start, the demo exited with status $status:"
  tail -n 20 "$tmp/slow.out" | sed 's/^/    | /' >&2
fi

# 3. Ctrl-C while the service starts, and the service lets the TERM go by:
# the demo exits 130 within seconds and the service is gone.
pidfile=$tmp/deaf.pid
deaf=$(fake_build deaf "echo \$\$ >'$pidfile'; trap '' TERM; exec sleep 120")
# With job control the demo gets a process group of its own and its SIGINT
# is not ignored, as for a command typed at a terminal; Ctrl-C is a SIGINT
# to that whole group.
set -m
"$demo" "$deaf" >"$tmp/deaf.out" 2>&1 &
demo_pid=$!
set +m
waited=0
while [ ! -s "$pidfile" ] && [ "$waited" -lt 600 ]; do
  sleep 0.1
  waited=$((waited + 1))
done
stand_in=$(cat "$pidfile" 2>/dev/null)
if [ -z "$stand_in" ]; then
  fail "the demo never started the key service"
  kill -KILL "$demo_pid" 2>/dev/null
else
  # The stand-in has its pid written but may not have set its trap yet.
  sleep 0.5
  kill -INT -- "-$demo_pid"
  waited=0
  while running "$demo_pid" && [ "$waited" -lt 100 ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
  if running "$demo_pid"; then
    fail "10 s after Ctrl-C the demo still runs, waiting for a service that ignores TERM"
    sed 's/^/    | /' "$tmp/deaf.out" >&2
    kill -KILL "$demo_pid" 2>/dev/null
  fi
  wait "$demo_pid"
  status=$?
  [ "$status" -eq 130 ] || fail "after Ctrl-C the demo exited with status $status, not 130"
  if running "$stand_in"; then
    fail "the key service (pid $stand_in) outlived the demo"
    kill -KILL "$stand_in" 2>/dev/null
  fi
fi

# 4. A service that dies before it listens: the demo says so at once.
dead=$(fake_build dead "echo 'error: cannot listen' >&2; exit 1")
timeout 60 "$demo" "$dead" >"$tmp/dead.out" 2>&1
status=$?
[ "$status" -eq 1 ] || fail "with a service that died, the demo exited with status $status"
grep -q '^demo: the key service did not start$' "$tmp/dead.out" ||
  fail "with a service that died, the demo did not say so:"
grep -q 'error: cannot listen' "$tmp/dead.out" ||
  fail "with a service that died, the demo did not show its log"

if [ "$failures" -ne 0 ]; then
  echo "demo_test: $failures failure(s)" >&2
  exit 1
fi
echo "demo_test: the demo passed, waited for a slow service, and stopped a deaf and a dead one"
