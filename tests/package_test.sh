#!/bin/bash
# Builds the Debian package from a configured and built tree, unpacks it into
# a temporary root and checks it as an admin would meet it: the files are
# where systemd, man and dpkg look for them, the manual page renders, the
# units verify, the sshd drop-in it ships as an example is inactive and
# passes `sshd -t`, its postrm removes the published key lists on purge and
# only then, lintian finds no error, and the unpacked program registers and
# syncs against a local dev service.
#
# usage: package_test.sh BUILD_DIR [DEV_SERVICE]
# Exits 77 (skipped) when a tool it needs is missing; every external command
# is bounded by `timeout`.
set -u

build_dir=${1:?usage: package_test.sh BUILD_DIR [DEV_SERVICE]}
dev_service=${2:-}

SKIP=77
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
skip() {
  echo "SKIP: $*"
  exit "$SKIP"
}

for tool in cpack dpkg-deb timeout gzip; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
[ -f "$build_dir/CPackConfig.cmake" ] ||
  skip "$build_dir has no CPackConfig.cmake (packaging not configured)"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/haldrin-package-test.XXXXXX") || exit 1
service_pid=
# cpack and cmake --install both write the tree's install_manifest.txt, which
# `make uninstall` reads: the developer's own is put back at the end.
manifest=$build_dir/install_manifest.txt
[ -f "$manifest" ] && cp -p "$manifest" "$tmp/manifest.saved"
cleanup() {
  if [ -f "$tmp/manifest.saved" ]; then
    cp -p "$tmp/manifest.saved" "$manifest"
  else
    rm -f "$manifest"
  fi
  if [ -n "$service_pid" ]; then
    kill "$service_pid" 2>/dev/null
    wait "$service_pid" 2>/dev/null
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# --- the package --------------------------------------------------------------

if ! timeout 240 cpack -G DEB --config "$build_dir/CPackConfig.cmake" \
    -B "$tmp/out" >"$tmp/cpack.log" 2>&1; then
  cat "$tmp/cpack.log" >&2
  echo "FAIL: cpack did not build the package" >&2
  exit 1
fi
debs=("$tmp"/out/*.deb)
if [ "${#debs[@]}" -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  echo "FAIL: expected one .deb, found: ${debs[*]}" >&2
  exit 1
fi
deb=${debs[0]}

[ "$(dpkg-deb -f "$deb" Package)" = haldrin-client ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Section)" = admin ] || fail "section"
depends=$(dpkg-deb -f "$deb" Depends)
# Computed from the linked libraries, so it names libcurl and the C library.
case "$depends" in
  *libcurl*libc6* | *libc6*libcurl*) ;;
  *) fail "Depends is not computed from the shared libraries: '$depends'" ;;
esac

root=$tmp/root
timeout 60 dpkg-deb -x "$deb" "$root" || { echo "FAIL: dpkg-deb -x" >&2; exit 1; }

client=$root/usr/bin/haldrin-client
man_page=$root/usr/share/man/man1/haldrin-client.1.gz
user_units=$root/usr/lib/systemd/user
system_units=$root/usr/lib/systemd/system
doc_dir=$root/usr/share/doc/haldrin-client
sshd_example=$doc_dir/examples/sshd_config.d/haldrin-client.conf

[ -x "$client" ] || fail "usr/bin/haldrin-client missing or not executable"
for f in "$man_page" \
         "$user_units/haldrin-client-sync.service" \
         "$user_units/haldrin-client-sync.timer" \
         "$system_units/haldrin-client-sync@.service" \
         "$system_units/haldrin-client-sync@.timer" \
         "$system_units/haldrin-client-register@.service" \
         "$doc_dir/examples/cloud-init.yaml" \
         "$doc_dir/examples/prometheus/haldrin-client.rules.yml" \
         "$doc_dir/copyright" "$doc_dir/changelog.Debian.gz" "$sshd_example"; do
  [ -f "$f" ] || fail "${f#"$root"/} missing from the package"
done
for f in "$man_page" "$doc_dir/changelog.Debian.gz"; do
  gzip -t "$f" 2>/dev/null || fail "${f#"$root"/} is not gzip data"
done
# The package installs under /usr, whatever prefix the tree was configured
# with, and the services must start the program from there.
for f in "$user_units/haldrin-client-sync.service" \
         "$system_units/haldrin-client-sync@.service"; do
  grep -qx 'ExecStart=/usr/bin/haldrin-client sync $HALDRIN_SYNC_OPTIONS' "$f" ||
    fail "${f#"$root"/} does not run /usr/bin/haldrin-client sync with its options"
done
grep -qx 'EnvironmentFile=-/etc/default/haldrin-client' \
  "$system_units/haldrin-client-sync@.service" ||
  fail "the template service does not read /etc/default/haldrin-client"
# The register unit hands the program the credential's file, never the key.
grep -qx 'ExecStart=/usr/bin/haldrin-client register --user-id-file %d/user-id $HALDRIN_REGISTER_OPTIONS' \
  "$system_units/haldrin-client-register@.service" ||
  fail "the register unit does not run /usr/bin/haldrin-client register --user-id-file on its credential"
grep -qx 'EnvironmentFile=-%E/haldrin-client/environment' \
  "$user_units/haldrin-client-sync.service" ||
  fail "the user service does not read its environment file"
# The state directory the user service may write is the one the program
# and its environment file use: under $XDG_CONFIG_HOME when that is set.
grep -qx 'ReadWritePaths=-%h/.ssh -%E/haldrin-client' \
  "$user_units/haldrin-client-sync.service" ||
  fail "the user service may not write %E/haldrin-client, where its state is"
for f in "$system_units"/haldrin-client-*@.service; do
  grep -qx 'User=%i' "$f" ||
    fail "${f#"$root"/} does not run as its instance's user"
done
# A unit that runs as an account leaves that account's other programs alone.
# RemoveIPC= (and DynamicUser=, which implies it) removes every System V and
# POSIX IPC object the account owns when the unit stops: a database or cache
# running as the account would lose its shared memory at every timed run.
# The template runs as its instance's account, the user unit as the user
# whose service manager starts it.
for f in "$system_units"/*.service "$user_units"/*.service; do
  case $f in
    "$system_units"/*)
      grep -q '^User=' "$f" && ! grep -Eqx 'User=(root|0)' "$f" || continue ;;
  esac
  bad=$(grep -Eix '(RemoveIPC|DynamicUser)=[[:space:]]*(yes|true|on|1)' "$f")
  [ -z "$bad" ] ||
    fail "${f#"$root"/} runs as an account and sets $bad, which removes" \
      "the account's IPC objects"
done
# sync --publish never makes the account's directory of the published list:
# the template does, named as sshd's %u names the account, and the
# account's alone: sshd reads the list as the account, and no other account
# may open anything in it (the list, the lock file of the runs).
for line in 'StateDirectory=haldrin-client/keys/%i' 'StateDirectoryMode=0700'; do
  grep -qx "$line" "$system_units/haldrin-client-sync@.service" ||
    fail "the template service lacks $line"
done

# The sshd drop-in is an example: nothing of the package lies where sshd
# reads its configuration, and the example sets the published path and
# nothing else.
published_setting='AuthorizedKeysFile .ssh/authorized_keys .ssh/authorized_keys2 /var/lib/haldrin-client/keys/%u/authorized_keys'
if [ -e "$root/etc" ]; then
  fail "the package installs into /etc: $(cd "$root" && find etc | tr '\n' ' ')"
fi
stray=$(find "$root" -path '*sshd_config*' ! -path "$doc_dir/examples/*")
[ -z "$stray" ] || fail "sshd configuration outside the examples: $stray"
if [ -f "$sshd_example" ]; then
  settings=$(grep -v -e '^#' -e '^[[:space:]]*$' "$sshd_example")
  [ "$settings" = "$published_setting" ] ||
    fail "the sshd example sets: $settings"
fi

zcat "$man_page" | grep -qx '\*/5 \* \* \* \* /usr/bin/haldrin\\-client sync' ||
  fail "the manual page's crontab line does not name /usr/bin/haldrin-client"

# --- a source install ---------------------------------------------------------

# What `make install` puts under another prefix: the program, the page and the
# units with that prefix's path, and none of the files that only a Debian
# package carries.
local_root=$tmp/local
if ! timeout 60 cmake --install "$build_dir" --prefix "$local_root" \
    >"$tmp/install.log" 2>&1; then
  fail "cmake --install: $(cat "$tmp/install.log")"
else
  installed=$(cd "$local_root" && find . -type f | sort | tr '\n' ' ')
  wanted="./bin/haldrin-client ./lib/systemd/system/haldrin-client-register@.service \
./lib/systemd/system/haldrin-client-sync@.service \
./lib/systemd/system/haldrin-client-sync@.timer \
./lib/systemd/user/haldrin-client-sync.service \
./lib/systemd/user/haldrin-client-sync.timer \
./share/doc/haldrin-client/examples/cloud-init.yaml \
./share/doc/haldrin-client/examples/prometheus/haldrin-client.rules.yml \
./share/doc/haldrin-client/examples/sshd_config.d/haldrin-client.conf \
./share/man/man1/haldrin-client.1.gz "
  [ "$installed" = "$wanted" ] || fail "a source install put in place: $installed"
  zcat "$local_root/share/man/man1/haldrin-client.1.gz" |
    grep -qF "cp $local_root/share/doc/haldrin-client/examples/sshd_config.d/haldrin\\-client.conf" ||
    fail "the installed manual page does not name the installed sshd example"
  grep -qxF "ExecStart=$local_root/bin/haldrin-client sync \$HALDRIN_SYNC_OPTIONS" \
    "$local_root/lib/systemd/user/haldrin-client-sync.service" ||
    fail "the installed user unit does not start $local_root/bin/haldrin-client"
  zcat "$local_root/share/man/man1/haldrin-client.1.gz" |
    grep -qF "* * * * $local_root/bin/haldrin\\-client sync" ||
    fail "the installed manual page does not name $local_root/bin/haldrin-client"
fi

# --- the manual page ----------------------------------------------------------

if command -v man >/dev/null; then
  if MANWIDTH=80 timeout 60 man --warnings -l "$man_page" \
      >"$tmp/man.txt" 2>"$tmp/man.err"; then
    [ -s "$tmp/man.err" ] && fail "man reports: $(cat "$tmp/man.err")"
    rendered=$(col -b <"$tmp/man.txt")
    for text in NAME SYNOPSIS 'EXIT STATUS' ENVIRONMENT FILES \
        'haldrin-client sync [--api URL] [--state PATH] [--authorized-keys PATH]' \
        SSL_CERT_FILE state.json 'PUBLISHED KEY LISTS' \
        'Environment=HALDRIN_SYNC_OPTIONS=--publish' \
        "cp ${sshd_example#"$root"}" \
        'sshd -T -C user=alice,host=localhost,addr=127.0.0.1'; do
      grep -qF -- "$text" <<<"$rendered" || fail "manual page lacks '$text'"
    done
  else
    fail "man -l failed: $(cat "$tmp/man.err")"
  fi
else
  echo "note: man is not installed; the page was not rendered"
fi
if command -v mandoc >/dev/null; then
  gzip -dc "$man_page" >"$tmp/haldrin-client.1"
  # -Wwarning: anything above style level counts.
  lint=$(timeout 30 mandoc -Tlint -Wwarning "$tmp/haldrin-client.1" 2>&1) ||
    fail "mandoc -Tlint: $lint"
fi

# --- systemd units ------------------------------------------------------------

if command -v systemd-analyze >/dev/null; then
  # verify insists that ExecStart exists and that man knows the
  # Documentation= page, so point both at the unpacked root.
  mkdir -p "$tmp/units/system" "$tmp/units/user" "$tmp/xdg-runtime"
  chmod 700 "$tmp/xdg-runtime"
  for f in "$system_units"/* "$user_units"/*; do
    kind=$(basename "$(dirname "$f")")
    sed "s|/usr/bin/haldrin-client|$client|" "$f" >"$tmp/units/$kind/$(basename "$f")"
  done
  # Usage: verify_units DIR [systemd-analyze options...]; output is a finding.
  verify_units() {
    local dir=$1
    shift
    local out
    if ! out=$(cd "$tmp/units/$dir" && MANPATH=$root/usr/share/man \
        XDG_RUNTIME_DIR=$tmp/xdg-runtime timeout 60 systemd-analyze "$@" \
        verify ./*.service ./*.timer 2>&1) || [ -n "$out" ]; then
      fail "systemd-analyze $* verify ($dir units): $out"
    fi
  }
  verify_units system
  verify_units user --user
else
  echo "note: systemd-analyze is not installed; the units were not verified"
fi

# --- the sshd drop-in -----------------------------------------------------------

# sshd itself judges the example, included as Debian's sshd_config includes
# sshd_config.d: first, so that its AuthorizedKeysFile wins over one the main
# file sets after it (the override the manual page warns about). Each row:
# a setting of the main file after the Include (or "-"), then the
# authorizedkeysfile that `sshd -T` must report.
sshd=/usr/sbin/sshd
published_value=${published_setting#AuthorizedKeysFile }
if [ "$(id -u)" -ne 0 ]; then
  echo "note: not root: sshd -t, which reads host keys as root, was not run on the drop-in"
elif [ ! -x "$sshd" ] || ! command -v ssh-keygen >/dev/null; then
  echo "note: sshd or ssh-keygen is not installed; the drop-in was not tried"
elif ! timeout 10 unshare --mount true 2>/dev/null && [ ! -d /run/sshd ]; then
  echo "note: no /run/sshd, which sshd -t insists on, and no mount namespace to make one in; the drop-in was not tried"
else
  # sshd wants /run/sshd even to test a configuration. It is made in a
  # mount namespace of the test's own, so that the machine's /run is left
  # alone while the tests that start sshd (which make /run/sshd when it is
  # missing and leave it) may run meanwhile; the machine's own is used only
  # without a namespace.
  if timeout 10 unshare --mount true 2>/dev/null; then
    run_sshd() {
      timeout 30 unshare --mount sh -c \
        'mount -t tmpfs -o mode=0755 tmpfs /run && mkdir -m 0755 /run/sshd && exec "$@"' \
        sh "$sshd" "$@"
    }
  else
    run_sshd() { timeout 30 "$sshd" "$@"; }
  fi
  mkdir -m 0700 "$tmp/sshd"
  if ! timeout 30 ssh-keygen -q -t ed25519 -N '' -f "$tmp/sshd/host_key" >/dev/null 2>&1; then
    fail "ssh-keygen could not make a host key"
  else
    row=0
    while read -r main_setting want; do
      row=$((row + 1))
      config=$tmp/sshd/sshd_config.$row
      {
        echo "HostKey $tmp/sshd/host_key"
        echo "Include $sshd_example"
        [ "$main_setting" = - ] || echo "AuthorizedKeysFile $main_setting"
      } >"$config"
      [ "$want" = published ] && want=$published_value
      if ! out=$(run_sshd -t -f "$config" 2>&1); then
        fail "sshd -t with the drop-in and main setting '$main_setting': $out"
        continue
      fi
      got=$(run_sshd -T -f "$config" -C user=root,host=localhost,addr=127.0.0.1 2>&1 |
              sed -n 's/^authorizedkeysfile //p')
      [ "$got" = "$want" ] ||
        fail "with the drop-in and main setting '$main_setting', sshd reads '$got', not '$want'"
    done <<'ROWS'
- published
/etc/ssh/authorized_keys/%u published
ROWS
  fi
fi

# --- purge --------------------------------------------------------------------

# The postrm, run as dpkg runs it, in a temporary root named by DPKG_ROOT.
# Each row: the action dpkg passes, what the root holds before (lists: an
# account's published list; note: that and a file of an administrator's
# beside the keys directory; none: nothing of the package), and whether
# /var/lib/haldrin-client/keys and /var/lib/haldrin-client are there after.
# A file elsewhere in /var/lib must survive every row.
control=$tmp/control
if ! timeout 60 dpkg-deb -e "$deb" "$control" 2>"$tmp/control.err"; then
  fail "dpkg-deb -e: $(cat "$tmp/control.err")"
elif [ ! -f "$control/postrm" ]; then
  fail "the package has no postrm"
elif [ "$(stat -c %a "$control/postrm")" != 755 ]; then
  fail "postrm has mode $(stat -c %a "$control/postrm"), not 0755"
elif grep -n '/var/lib' "$control/postrm" | grep -v '^[0-9]*:#' |
       grep -v '"${DPKG_ROOT:-}/var/lib/' >"$tmp/postrm.paths"; then
  # Run as root, such a line would act on this machine's own /var/lib.
  fail "postrm names /var/lib outside DPKG_ROOT: $(cat "$tmp/postrm.paths")"
else
  row=0
  while read -r action before want_keys want_base; do
    row=$((row + 1))
    dpkg_root=$tmp/dpkg-root.$row
    base=$dpkg_root/var/lib/haldrin-client
    mkdir -p "$dpkg_root/var/lib/other"
    echo kept >"$dpkg_root/var/lib/other/file"
    if [ "$before" != none ]; then
      mkdir -p "$base/keys/alice"
      echo 'ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIPkgTestKeyOne one@example' \
        >"$base/keys/alice/authorized_keys"
    fi
    [ "$before" = note ] && echo "an administrator's" >"$base/note"
    if ! out=$(DPKG_ROOT=$dpkg_root timeout 30 "$control/postrm" "$action" 2>&1); then
      fail "postrm $action ($before) failed: $out"
      continue
    fi
    [ -e "$base/keys" ] && keys=there || keys=gone
    [ -e "$base" ] && base_state=there || base_state=gone
    [ "$keys" = "$want_keys" ] ||
      fail "postrm $action ($before): the keys directory is $keys, not $want_keys"
    [ "$base_state" = "$want_base" ] ||
      fail "postrm $action ($before): /var/lib/haldrin-client is $base_state, not $want_base"
    [ "$before" != note ] || [ -f "$base/note" ] ||
      fail "postrm $action ($before) removed a file that is not a key list"
    [ "$(cat "$dpkg_root/var/lib/other/file" 2>/dev/null)" = kept ] ||
      fail "postrm $action ($before) touched /var/lib/other"
  done <<'ROWS'
purge   lists gone  gone
purge   note  gone  there
purge   none  gone  gone
remove  lists there there
upgrade lists there there
ROWS
  # And through dpkg itself, into a root of its own with an empty package
  # database: it installs the package, a list appears as the system unit
  # would make it, and the package's remove leaves the list while its purge
  # removes it. --force-script-chrootless has dpkg run the postrm here with
  # DPKG_ROOT set, as it does for any --root without a shell inside.
  if [ "$(id -u)" -ne 0 ]; then
    echo "note: not root: the purge was not tried through dpkg --root"
  else
    dpkg_root=$tmp/dpkg-root
    mkdir -p "$dpkg_root/var/lib/dpkg/info" "$dpkg_root/var/lib/dpkg/updates" \
             "$dpkg_root/var/lib/dpkg/triggers"
    touch "$dpkg_root/var/lib/dpkg/status" "$dpkg_root/var/lib/dpkg/available"
    list=$dpkg_root/var/lib/haldrin-client/keys/alice/authorized_keys
    # Usage: dpkg_in_root ACTION...; the libraries it depends on are the
    # host's, not the empty root's.
    dpkg_in_root() {
      timeout 120 dpkg --root="$dpkg_root" --log=/dev/null --force-depends \
        --force-script-chrootless "$@" >>"$tmp/dpkg.log" 2>&1
    }
    if ! dpkg_in_root --install "$deb"; then
      fail "dpkg --install into a temporary root: $(tail -5 "$tmp/dpkg.log")"
    else
      [ -x "$dpkg_root/usr/bin/haldrin-client" ] || fail "dpkg did not install the program"
      mkdir -p "$(dirname "$list")"
      echo 'ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIPkgTestKeyOne one@example' >"$list"
      if ! dpkg_in_root --remove haldrin-client; then
        fail "dpkg --remove: $(tail -5 "$tmp/dpkg.log")"
      elif [ ! -f "$list" ]; then
        fail "dpkg --remove removed the published lists"
      elif ! dpkg_in_root --purge haldrin-client; then
        fail "dpkg --purge: $(tail -5 "$tmp/dpkg.log")"
      elif [ -e "$dpkg_root/var/lib/haldrin-client" ]; then
        fail "dpkg --purge left: $(cd "$dpkg_root" && find var/lib/haldrin-client | tr '\n' ' ')"
      fi
    fi
  fi
fi

# --- lintian ------------------------------------------------------------------

if ! command -v lintian >/dev/null; then
  echo "note: lintian is not installed; the package was not linted"
elif [[ "$depends" == *libasan* || "$depends" == *libubsan* ]]; then
  # A sanitizer build is no package anyone installs.
  echo "note: sanitizer build; lintian skipped"
else
  timeout 180 lintian --fail-on error "$deb" >"$tmp/lintian.out" 2>&1
  status=$?
  out=$(grep -v 'running with root privileges' "$tmp/lintian.out")
  [ "$status" -eq 0 ] || fail "lintian exited $status: $out"
  grep -q '^E:' <<<"$out" && fail "lintian errors: $out"
  [ -n "$out" ] && echo "lintian (no errors): $out"
fi

# --- register and sync with the unpacked program -------------------------------

if [ -z "$dev_service" ] || [ ! -x "$dev_service" ]; then
  [ "$failures" -eq 0 ] || exit 1
  skip "no dev service to register against"
fi
command -v curl >/dev/null || { [ "$failures" -eq 0 ] || exit 1; skip "curl is not installed"; }

# Only servers on this machine, never a proxy.
unset HTTPS_PROXY https_proxy HTTP_PROXY http_proxy ALL_PROXY all_proxy \
      NO_PROXY no_proxy XDG_CONFIG_HOME
export HOME=$tmp/home
mkdir -p "$HOME/.ssh"

"$dev_service" --port 0 --authorize-all --max-seconds 60 \
  >"$tmp/service.out" 2>"$tmp/service.err" &
service_pid=$!
url=
for _ in $(seq 100); do
  url=$(sed -n 's|^listening on \(http://127\.0\.0\.1:[0-9]*/\)$|\1|p' "$tmp/service.out")
  [ -n "$url" ] && break
  kill -0 "$service_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$url" ]; then
  echo "FAIL: the dev service did not start: $(cat "$tmp/service.err")" >&2
  exit 1
fi

user_key=PKGT3ST1
out=$(timeout 30 "$client" register "$user_key" --api "$url" --name package-test 2>&1)
status=$?
state=$HOME/.config/haldrin-client/state.json
if [ "$status" -ne 0 ]; then
  fail "register exited $status: $out"
else
  grep -qx "Registered server for user $user_key" <<<"$out" || fail "register said: $out"
  grep -qx "Saved state to $state" <<<"$out" || fail "register said: $out"
  [ "$(stat -c %a "$state" 2>/dev/null)" = 600 ] || fail "state file missing or not mode 0600"
fi

printf '%s\n' 'ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIPkgTestKeyOne one@example' \
              'ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIPkgTestKeyTwo two@example' |
  timeout 10 curl -sS --noproxy '*' -o /dev/null -w '%{http_code}' \
    --data-binary @- "${url}admin/accounts/$user_key/keys" >"$tmp/admin.code" ||
  fail "could not add keys to the dev service"
[ "$(cat "$tmp/admin.code")" = 200 ] || fail "dev service answered $(cat "$tmp/admin.code") to adding keys"

# A hand-written line and an unusual mode, both of which the sync keeps.
keys=$HOME/.ssh/authorized_keys
printf '# managed by hand\nssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQHand hand@example\n' >"$keys"
chmod 640 "$keys"

# Run the sync the way the user service does: its own ExecStart line.
exec_start=$(sed -n 's|^ExecStart=||p' "$tmp/units/user/haldrin-client-sync.service" 2>/dev/null)
[ -n "$exec_start" ] ||
  exec_start=$(sed -n "s|^ExecStart=/usr/bin/haldrin-client|$client|p" \
                 "$user_units/haldrin-client-sync.service")
# Without an environment file, systemd expands $HALDRIN_SYNC_OPTIONS to no
# argument at all.
exec_start=$(printf '%s\n' "$exec_start" | sed 's/ *\$HALDRIN_SYNC_OPTIONS//')
# shellcheck disable=SC2086 # ExecStart is a command line to split
out=$(timeout 30 $exec_start 2>&1)
status=$?
if [ "$status" -ne 0 ]; then
  fail "sync exited $status: $out"
else
  [ "$out" = "Synced 2 SSH keys into $keys" ] || fail "sync said: $out"
  expected=$(printf '%s\n' '# managed by hand' \
    'ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQHand hand@example' \
    'ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIPkgTestKeyOne one@example' \
    'ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIPkgTestKeyTwo two@example')
  [ "$(cat "$keys")" = "$expected" ] || fail "authorized_keys after sync: $(cat "$keys")"
  [ "$(stat -c %a "$keys")" = 640 ] || fail "authorized_keys lost its mode: $(stat -c %a "$keys")"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package $(basename "$deb"): all checks passed"
