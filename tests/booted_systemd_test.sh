#!/bin/bash
# A server enrolled as the shipped cloud-config enrols one, on Debian's own
# systemd: a container is booted from a minimal Debian root, the package
# built from this tree comes from a local apt repository, and cloud-init runs
# examples/cloud-init.yaml (the repository, the key service and nothing else
# filled in) from a NoCloud seed. Then, against a dev key service on the
# loopback interface:
#   - the register unit enrols the server once, across a second start and a
#     reboot, both of which its condition skips without a failure;
#   - the user key is never in a command line, an environment or the
#     journal, looked for while the registration is held waiting for the
#     service; the credential systemd hands the run is recorded as the run
#     saw it;
#   - before the server is authorized, a sync fails and its journal says
#     why; after, the sync service merges the keys into the account's
#     authorized_keys, and with the example's publish drop-in writes the
#     published list with exactly the service's keys;
#   - a System V shared memory segment of the account's outlives its sync
#     runs.
# The root is made once per build tree (BUILD_DIR/booted-root, made again
# when the packages it needs change) and never changed: each run boots an
# overlay over it. What each phase took is printed ("time: ...").
#
# usage: booted_systemd_test.sh BUILD_DIR SOURCE_DIR [DEV_SERVICE]
# Exits 77 (skipped) when not root, when a tool is missing, or in a
# sanitizer tree. Every external command is bounded by `timeout`; the
# container, its mounts and the service are gone at the end whatever the
# outcome.
set -u

build_dir=${1:?usage: booted_systemd_test.sh BUILD_DIR SOURCE_DIR [DEV_SERVICE]}
source_dir=${2:?usage: booted_systemd_test.sh BUILD_DIR SOURCE_DIR [DEV_SERVICE]}
dev_service=${3:-}

SKIP=77
skip() {
  echo "SKIP: $*"
  exit "$SKIP"
}
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
die() {
  echo "FAIL: $*" >&2
  exit 1
}

build_dir=$(cd "$build_dir" && pwd) || exit 1
source_dir=$(cd "$source_dir" && pwd) || exit 1

[ "$(id -u)" -eq 0 ] ||
  skip "not root: booting a container and mounting its overlay need root"
sanitize=$(sed -n 's/^HALDRIN_SANITIZE:BOOL=//p' "$build_dir/CMakeCache.txt" 2>/dev/null)
case ${sanitize^^} in
  ON | TRUE | YES | Y | 1)
    skip "sanitizer build: the container installs this tree's package, and" \
      "a package built with the sanitizers is not one that ships (the plain" \
      "tree runs this test)" ;;
esac
for tool in mmdebstrap systemd-nspawn nsenter unshare cpack dpkg-deb dpkg-scanpackages \
    curl python3 timeout flock mount umount ps; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
grep -qw overlay /proc/filesystems || timeout 30 modprobe overlay 2>/dev/null ||
  skip "the kernel has no overlay file system"
# The units run with PrivateUsers=, which makes a user namespace, and the
# kernel refuses one to a process in a chroot, and so to the services of a
# container booted from one: there they would fail for a reason of the
# machine's, not of the units'.
timeout 30 unshare --user true 2>/dev/null ||
  skip "the kernel refuses a user namespace here (a chroot, say), and the" \
    "units' PrivateUsers= needs one"
[ -f "$build_dir/CPackConfig.cmake" ] ||
  skip "$build_dir has no CPackConfig.cmake (packaging not configured)"
[ -n "$dev_service" ] && [ -x "$dev_service" ] ||
  skip "no dev key service to enrol against (scripts/bootstrap demo installs cpp-httplib)"

example=$source_dir/examples/cloud-init.yaml
account=alice
user_key=ABCD1234
register_unit=haldrin-client-register@$account.service
sync_unit=haldrin-client-sync@$account.service
repo_in_container=/srv/haldrin-repo
suite=bookworm

# --- timing -----------------------------------------------------------------------

# Microseconds since the epoch.
now_us() { local t=$EPOCHREALTIME; echo "${t/./}"; }
test_start=$(now_us)
phase_start=
phase() {
  phase_name=$1
  phase_start=$(now_us)
}
phase_done() {
  local us=$(($(now_us) - phase_start))
  printf 'time: %s: %d.%ds\n' "$phase_name" $((us / 1000000)) $((us % 1000000 / 100000))
}

# --- clean-up ---------------------------------------------------------------------

tmp=$(mktemp -d "${TMPDIR:-/tmp}/haldrin-booted.XXXXXX") || exit 1
chmod 0755 "$tmp"
machine=haldrin-booted-$$
merged=$tmp/merged
service_pid=
nspawn_wrapper=
nspawn_pid=
leader=

# cpack writes the tree's install_manifest.txt, which `make uninstall`
# reads: the developer's own is put back at the end.
manifest=$build_dir/install_manifest.txt
[ -f "$manifest" ] && cp -p "$manifest" "$tmp/manifest.saved"

# Whether process $1 runs, a zombie not counted.
running() {
  local state
  state=$(sed -n 's/.*) \(.\).*/\1/p' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}

# Stops the container: an orderly halt first (nspawn turns a TERM into the
# signal that halts systemd), then, after $1 seconds, a KILL of its init,
# which ends every process of its PID namespace.
stop_container() {
  local grace=$1 i
  [ -n "$nspawn_wrapper" ] || return 0
  if [ -n "$nspawn_pid" ] && running "$nspawn_pid"; then
    kill -TERM "$nspawn_pid" 2>/dev/null
    for ((i = 0; i < grace * 10; i++)); do
      running "$nspawn_pid" || break
      sleep 0.1
    done
    if running "$nspawn_pid"; then
      echo "note: the container did not halt within ${grace}s; killed" >&2
      [ -n "$leader" ] && kill -KILL "$leader" 2>/dev/null
      sleep 1
      kill -KILL "$nspawn_pid" 2>/dev/null
    fi
  fi
  kill -TERM "$nspawn_wrapper" 2>/dev/null
  wait "$nspawn_wrapper" 2>/dev/null
  nspawn_wrapper= nspawn_pid= leader=
}

cleanup() {
  stop_container 20
  if [ -n "$service_pid" ]; then
    kill -CONT "$service_pid" 2>/dev/null
    kill -TERM "$service_pid" 2>/dev/null
    wait "$service_pid" 2>/dev/null
  fi
  if [ -f "$tmp/manifest.saved" ]; then
    cp -p "$tmp/manifest.saved" "$manifest"
  else
    rm -f "$manifest"
  fi
  # Whatever is mounted under the run's folder, deepest first.
  awk -v under="$tmp/" 'index($2, under) == 1 { print $2 }' /proc/self/mounts |
    sort -r | while IFS= read -r mounted; do
      timeout 30 umount "$mounted" 2>/dev/null || timeout 30 umount -l "$mounted"
    done
  if awk -v under="$tmp/" 'index($2, under) == 1 { found = 1 } END { exit !found }' \
      /proc/self/mounts; then
    echo "note: $tmp still has mounts and is left in place" >&2
  else
    rm -rf --one-file-system "$tmp"
  fi
  rm -rf "/run/systemd/nspawn/propagate/$machine"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Only servers on this machine, never a proxy.
unset HTTPS_PROXY https_proxy HTTP_PROXY http_proxy ALL_PROXY all_proxy \
      NO_PROXY no_proxy

# --- the package and its repository -------------------------------------------------

phase "building the package (cpack)"
if ! timeout 240 cpack -G DEB --config "$build_dir/CPackConfig.cmake" \
    -B "$tmp/out" >"$tmp/cpack.log" 2>&1; then
  cat "$tmp/cpack.log" >&2
  die "cpack did not build the package"
fi
debs=("$tmp"/out/*.deb)
[ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || die "expected one .deb, found: ${debs[*]}"
deb=${debs[0]}
# A flat repository that apt in the container reads through a read-only
# bind mount, as the unprivileged account its downloads run as.
repo=$tmp/repo
mkdir -m 0755 "$repo" && cp "$deb" "$repo/" && chmod 0644 "$repo"/*.deb ||
  die "could not lay out the repository"
(cd "$repo" && timeout 60 dpkg-scanpackages --multiversion . /dev/null >Packages 2>"$tmp/scan.err") ||
  die "dpkg-scanpackages: $(cat "$tmp/scan.err")"
phase_done

# --- the container's root -----------------------------------------------------------

# What the root holds besides the minimal base: systemd as init, D-Bus for
# systemctl's transient units, cloud-init, and what its modules use on a
# server: locales (the locale module generates the default locale) and the
# OpenSSH server (the ssh module makes its host keys, the set-passwords module
# asks about its service); acl for getfacl; and the package's own run-time
# dependencies, so that the package installs from the local repository alone;
# libpam-systemd, without which logind cannot start an account's own service
# manager, which runs the user unit.
package_deps=$(dpkg-deb -f "$deb" Depends Recommends | sed 's/^[A-Za-z-]*: //' |
  tr ',' '\n' | sed -e 's/|.*//' -e 's/(.*)//' -e 's/[[:space:]]//g' | grep -v '^$')
[ -n "$package_deps" ] || die "the package names no dependencies"
wanted=$(printf '%s\n' systemd systemd-sysv dbus libpam-systemd cloud-init locales \
  openssh-server acl $package_deps | sort -u | paste -sd, -)
# As an image for servers is made: the default locale listed for locale-gen
# (Debian's locales lists none until asked), and sshd not started at boot,
# since the container shares this machine's network.
hooks=(
  --customize-hook='sed -i "s/^# *\(en_US\.UTF-8 UTF-8\)$/\1/" "$1/etc/locale.gen"'
  --customize-hook='chroot "$1" systemctl --quiet disable ssh.service'
)
recipe="mmdebstrap --variant=minbase --include=$wanted ${hooks[*]} $suite"
root_home=$build_dir/booted-root
root_fs=$root_home/fs
case $root_fs in
  *[,:]*) skip "the build directory's path has a ',' or ':', which an overlay mount cannot name" ;;
esac

# Unmounts what an interrupted mmdebstrap left mounted under $1, then removes
# it; a directory that still has mounts is left alone.
remove_root() {
  awk -v under="$1/" 'index($2, under) == 1 { print $2 }' /proc/self/mounts |
    sort -r | while IFS= read -r mounted; do timeout 30 umount -l "$mounted"; done
  if awk -v under="$1/" 'index($2, under) == 1 { found = 1 } END { exit !found }' \
      /proc/self/mounts; then
    die "$1 still has mounts; not removed"
  fi
  rm -rf --one-file-system "$1"
}

# One run at a time per tree: the root must not be made again under a run
# that boots from it.
exec 9>"$build_dir/booted-root.lock"
timeout 300 flock 9 || die "another run held $build_dir/booted-root.lock for 5 minutes"

if [ -d "$root_fs" ] && [ "$(cat "$root_home/recipe" 2>/dev/null)" = "$recipe" ]; then
  echo "the container root: $root_fs, made before"
else
  phase "making the container root (mmdebstrap)"
  for stale in "$build_dir"/booted-root.new.*; do
    [ -d "$stale" ] && remove_root "$stale"
  done
  new=$(mktemp -d "$build_dir/booted-root.new.XXXXXX") || exit 1
  if ! timeout 600 mmdebstrap --variant=minbase --include="$wanted" "${hooks[@]}" \
      "$suite" "$new/fs" >"$new/mmdebstrap.log" 2>&1; then
    tail -n 30 "$new/mmdebstrap.log" >&2
    remove_root "$new"
    die "mmdebstrap could not make the container root"
  fi
  printf '%s\n' "$recipe" >"$new/recipe"
  [ -e "$root_home" ] && remove_root "$root_home"
  mv -T "$new" "$root_home" || die "could not put the root in place"
  phase_done
fi

# --- the key service ----------------------------------------------------------------

"$dev_service" --port 0 --max-seconds 900 >"$tmp/service.out" 2>"$tmp/service.err" &
service_pid=$!
url=
for _ in $(seq 100); do
  url=$(sed -n 's|^listening on \(http://127\.0\.0\.1:[0-9]*/\)$|\1|p' "$tmp/service.out")
  [ -n "$url" ] && break
  running "$service_pid" || break
  sleep 0.1
done
[ -n "$url" ] || die "the dev service did not start: $(cat "$tmp/service.err")"

admin() {
  timeout 10 curl -sS --noproxy '*' "$@"
}
# The number of servers the service holds.
servers() {
  admin "${url}admin/state" |
    python3 -c 'import json, sys; print(len(json.load(sys.stdin)["servers"]))'
}

# --- the user data ------------------------------------------------------------------

# The shipped example with what an administrator fills in: the repository
# (the local one, trusted, so without a signing key) and the key service
# (its optional entry of /etc/default/haldrin-client, uncommented). The
# account and its key stay the example's own. Every other line is the
# example's.
repo_line="deb [trusted=yes] file:$repo_in_container ./"
awk -v url="$url" -v repo_line="$repo_line" '
  $0 == "  # - path: /etc/default/haldrin-client" {
    entry = 1; print "  - path: /etc/default/haldrin-client"; next
  }
  entry && /^  #   / {
    line = $0
    sub(/^  # /, "  ", line)
    sub(/--api https:\/\/keys\.example\.com\//, "--api " url, line)
    print line
    next
  }
  { entry = 0 }
  /^      source: "deb \[signed-by=\$KEY_FILE\] / { print "      source: \"" repo_line "\""; next }
  /^      # The repository.s signing key/ { next }
  /^      key: \|$/ { in_key = 1; next }
  in_key && /^        / { next }
  { in_key = 0; print }
' "$example" >"$tmp/user-data"

# What the filling in must have given, read as cloud-init reads YAML.
if ! out=$(python3 - "$tmp/user-data" "$url" "$repo_line" <<'PY' 2>&1
import sys, yaml
path, url, repo_line = sys.argv[1:]
with open(path) as f:
    text = f.read()
assert text.startswith("#cloud-config\n"), "no #cloud-config header"
data = yaml.safe_load(text)
files = {f["path"]: f for f in data["write_files"]}
assert sorted(files) == ["/etc/credstore/haldrin-client.alice",
                         "/etc/default/haldrin-client"], sorted(files)
want = "HALDRIN_REGISTER_OPTIONS=--api " + url + "\n"
assert files["/etc/default/haldrin-client"]["content"] == want, \
    files["/etc/default/haldrin-client"]
sources = data["apt"]["sources"]
assert list(sources) == ["haldrin-client.list"], sources
assert sources["haldrin-client.list"] == {"source": repo_line}, sources
assert data["packages"] == ["haldrin-client"], data["packages"]
PY
); then
  die "the example could not be filled in as an administrator would (has it changed shape?): $out"
fi
if command -v cloud-init >/dev/null &&
    ! out=$(timeout 60 cloud-init schema --config-file "$tmp/user-data" 2>&1); then
  die "cloud-init's schema refuses the filled-in example: $out"
fi

# The example's publish drop-in, as its commented entry gives it.
publish_dropin=$(awk '
  $0 == "  # - path: /etc/systemd/system/haldrin-client-sync@alice.service.d/publish.conf" {
    entry = 1; next
  }
  entry && /^  #     / { line = $0; sub(/^  #     /, "", line); print line; next }
  entry && /^  #   / { next }
  { entry = 0 }
' "$example")
case $publish_dropin in
  "[Service]"*--publish*) ;;
  *) die "the example's publish drop-in is not where it was: '$publish_dropin'" ;;
esac

# --- the machine: an overlay over the root, and what its image sets -----------------

phase "mounting the overlay over the root"
mkdir -p "$tmp/upper" "$tmp/work" "$merged" || exit 1
timeout 30 mount -t overlay overlay \
  -o "lowerdir=$root_fs,upperdir=$tmp/upper,workdir=$tmp/work" "$merged" ||
  die "could not mount an overlay over $root_fs"
phase_done

# What a cloud image would set, none of it a step of the example: cloud-init
# runs only when the test says (the stages below); its data comes from the
# NoCloud seed alone, so that no metadata address is ever asked; it leaves
# the network, which the container shares with this machine, alone; and
# apt knows the local repository alone, which with the dependencies in the
# root is all the package needs.
write_file() {
  mkdir -p "$(dirname "$merged$1")" && cat >"$merged$1" && chmod "$2" "$merged$1" ||
    die "could not write $1 into the container"
}
: | write_file /etc/cloud/cloud-init.disabled 0644
write_file /etc/cloud/cloud.cfg.d/90-haldrin-booted-test.cfg 0644 <<'CFG'
datasource_list: [ NoCloud ]
network:
  config: disabled
apt:
  preserve_sources_list: true
CFG
: | write_file /etc/apt/sources.list 0644
printf 'instance-id: %s\nlocal-hostname: haldrin-booted\n' "$machine" |
  write_file /var/lib/cloud/seed/nocloud/meta-data 0600
write_file /var/lib/cloud/seed/nocloud/user-data 0600 <"$tmp/user-data"
# An observer of the register unit: what the credential systemd hands the
# run looks like from inside the run, in the journal before the run starts.
write_file "/etc/systemd/system/$register_unit.d/record-credential.conf" 0644 <<'UNIT'
[Service]
ExecStartPre=/usr/bin/stat -c "credential: owner %%U (%%u), group %%G (%%g), mode %%a" %d/user-id
ExecStartPre=/usr/bin/getfacl --absolute-names %d/user-id
UNIT
# An observer of the sync unit and of the user unit (which the account's
# own service manager runs): which parts of the home the run may write,
# tried from inside the run before it starts.
record_sandbox=$(cat <<'UNIT'
[Service]
ExecStartPre=/bin/sh -c 'for d in "$$HOME" "$$HOME/.ssh" "$$HOME/.config/haldrin-client"; do if touch "$$d/.sandbox-probe" 2>/dev/null; then rm -f "$$d/.sandbox-probe"; echo "sandbox: $$d writable"; else echo "sandbox: $$d read-only"; fi; done'
UNIT
)
for dropin in "/etc/systemd/system/$sync_unit.d" \
              /etc/systemd/user/haldrin-client-sync.service.d; do
  printf '%s\n' "$record_sandbox" | write_file "$dropin/record-sandbox.conf" 0644
done

# --- booting and entering it ----------------------------------------------------------

# Runs a command in the booted container, as root, within $1 seconds.
inside() {
  local limit=$1
  shift
  timeout "$limit" nsenter --target "$leader" --all --root --wd \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"
}

# Boots the container ($1 names its log) and waits for the boot to settle.
boot() {
  local log=$tmp/nspawn.$1.log i child state
  # --link-journal=no: the container's journal stays in the container,
  # where the test reads it, and the machine that runs the test needs no
  # machine ID of its own (a root that never booted, such as a chroot, has
  # none, and nspawn would fail asking for it to link the journal).
  timeout 900 systemd-nspawn --directory="$merged" --machine="$machine" \
    --register=no --keep-unit --boot --console=passive --link-journal=no \
    --bind-ro="$repo:$repo_in_container" >"$log" 2>&1 &
  nspawn_wrapper=$!
  for ((i = 0; i < 300; i++)); do
    [ -n "$nspawn_pid" ] ||
      nspawn_pid=$(ps -o pid= --ppid "$nspawn_wrapper" | tr -d ' ' | head -n 1)
    if [ -n "$nspawn_pid" ]; then
      for child in $(ps -o pid= --ppid "$nspawn_pid"); do
        [ "$(cat "/proc/$child/comm" 2>/dev/null)" = systemd ] && leader=$child
      done
    fi
    [ -n "$leader" ] && break
    running "$nspawn_wrapper" || break
    sleep 0.1
  done
  [ -n "$leader" ] || die "the container did not start; nspawn said: $(cat "$log")"
  state=
  for ((i = 0; i < 60; i++)); do
    state=$(inside 120 systemctl is-system-running --wait 2>/dev/null)
    case $state in running | degraded | maintenance | stopping) break ;; esac
    sleep 0.5
  done
  if [ "$state" != running ]; then
    fail "the boot settled as '$state'; failed units:" \
      "$(inside 30 systemctl list-units --failed --plain --no-legend)"
  fi
}

# --- the scan for the user key ----------------------------------------------------------

# Run in the container as root, who sees every process the account can see
# and more, with the key on standard input, so that no command line of the
# scan holds it: one line (PID, file, command name) for each process whose
# command line or environment holds the key.
scan_for_key='read -r key
for d in /proc/[0-9]*; do
  for f in cmdline environ; do
    text=$(tr "\000" "\n" <"$d/$f" 2>/dev/null) || continue
    case $text in *"$key"*) echo "${d#/proc/} $f $(cat "$d/comm" 2>/dev/null)" ;; esac
  done
done'
scan() { inside 60 sh -c "$scan_for_key" <<<"$user_key"; }

# A unit's property.
unit_prop() { inside 30 systemctl show -P "$2" "$1"; }
# Whether the register unit's last start was skipped by its condition,
# leaving it inactive and not failed ($1 says when).
skipped_by_condition() {
  local result active
  result=$(unit_prop "$register_unit" Result)
  active=$(unit_prop "$register_unit" ActiveState)
  [ "$result" = exec-condition ] && [ "$active" = inactive ] ||
    fail "$1, the register unit's last start ended as Result=$result, ActiveState=$active," \
      "not skipped by its condition"
}
# Whether the example's sync timer is enabled and waiting ($1 says when).
timer_waits() {
  local enabled active
  enabled=$(inside 30 systemctl is-enabled "haldrin-client-sync@$account.timer")
  active=$(inside 30 systemctl is-active "haldrin-client-sync@$account.timer")
  [ "$enabled" = enabled ] && [ "$active" = active ] ||
    fail "$1, the sync timer is $enabled and $active"
}
# A unit's journal in this boot, its messages alone.
unit_journal() { inside 30 journalctl --no-pager -b -o cat -u "$1"; }

# =====================================================================================
# The first boot: cloud-init enrols the server.
# =====================================================================================

phase "booting the container (first boot)"
boot 1
phase_done

# The scan finds the key where it is: a process started with it in its
# environment.
inside 60 sh -c 'read -r k; HALDRIN_PROBE=$k exec sleep 30' <<<"$user_key" \
  >/dev/null 2>&1 &
probe=$!
probe_hits=
for ((i = 0; i < 50; i++)); do
  probe_hits=$(scan)
  case $probe_hits in *" environ sleep"*) break ;; esac
  sleep 0.1
done
if [ "$(printf '%s\n' "$probe_hits" | awk 'NF' | wc -l)" -ne 1 ] ||
    [[ $probe_hits != *" environ sleep" ]]; then
  fail "the scan for the key did not find exactly the process holding it in its environment: '$probe_hits'"
fi
inside 10 kill "${probe_hits%% *}" 2>/dev/null
kill "$probe" 2>/dev/null
wait "$probe" 2>/dev/null

run_stage() {
  local name=$1
  shift
  phase "cloud-init $*"
  if ! inside 600 cloud-init "$@" >"$tmp/cloud-init.$name.log" 2>&1; then
    fail "cloud-init $* failed; its output:"
    cat "$tmp/cloud-init.$name.log" >&2
  fi
  phase_done
}
run_stage local init --local
run_stage network init
run_stage config modules --mode=config

# The final stage installs the package and starts the units. The service is
# held (stopped) meanwhile, so that the registration waits for its answer
# while every process is looked at.
phase "cloud-init modules --mode=final (with the registration held)"
kill -STOP "$service_pid"
inside 600 cloud-init modules --mode=final >"$tmp/cloud-init.final.log" 2>&1 &
final=$!
main_pid=
main_cmdline=
for ((i = 0; i < 1500; i++)); do
  main_pid=$(unit_prop "$register_unit" MainPID 2>/dev/null)
  if [ -n "$main_pid" ] && [ "$main_pid" != 0 ]; then
    main_cmdline=$(inside 10 sh -c 'tr "\000" " " <"/proc/$1/cmdline"' sh "$main_pid" 2>/dev/null)
    [[ $main_cmdline == *" register "* ]] && break
  fi
  running "$final" || break
  sleep 0.2
done
if [[ $main_cmdline != *" register "* ]]; then
  kill -CONT "$service_pid"
  fail "the register unit never ran its registration"
else
  hits=$(scan)
  main_env=$(inside 10 sh -c 'tr "\000" "\n" <"/proc/$1/environ"' sh "$main_pid" 2>/dev/null)
  kill -CONT "$service_pid"
  echo "the registration, held: $main_cmdline"
  [ -z "$hits" ] || fail "processes hold the user key while the registration runs:" $hits
  # The scan read the run's own environment, or it proves nothing.
  grep -qx "HOME=/home/$account" <<<"$main_env" ||
    fail "the register run's environment could not be read: '$main_env'"
fi
wait "$final"
final_status=$?
if [ "$final_status" -ne 0 ]; then
  fail "cloud-init modules --mode=final exited $final_status; its output:"
  cat "$tmp/cloud-init.final.log" >&2
fi
phase_done

# cloud-init's own record of the four stages: each finished, none with an
# error. (`cloud-init status` says "disabled" while the marker file that
# keeps it from running at boot is there.)
if ! out=$(inside 30 python3 -c '
import json
with open("/var/lib/cloud/data/status.json") as f:
    v1 = json.load(f)["v1"]
for stage in ("init-local", "init", "modules-config", "modules-final"):
    s = v1.get(stage) or {}
    if not s.get("finished") or s.get("errors"):
        raise SystemExit(f"{stage}: {s}")
' 2>&1); then
  fail "cloud-init's record of its stages: $out"
fi
warnings=$(inside 10 grep -E '\[(WARNING|ERROR|CRITICAL)\]' /var/log/cloud-init.log)
[ -z "$warnings" ] || fail "cloud-init logged:"$'\n'"$warnings"

# --- enrolled once ------------------------------------------------------------------

state_file=/home/$account/.config/haldrin-client/state.json
count=$(servers)
[ "$count" = 1 ] || fail "after cloud-init the service holds $count servers, not 1"
owner=$(inside 10 stat -c %U "$state_file" 2>/dev/null)
[ "$owner" = "$account" ] || fail "$state_file is missing or owned by '$owner'"
result=$(unit_prop "$register_unit" Result)
[ "$result" = success ] || fail "the registration at enrolment ended as '$result'"
echo "the registration's journal:"
inside 30 journalctl --no-pager -b -o cat -u "$register_unit" -t haldrin-client | sed 's/^/  | /'
timer_waits "after cloud-init"

# The credential, as the run saw it (the observer drop-in above).
credential=$(inside 30 journalctl --no-pager -b -o cat -u "$register_unit" -t stat -t getfacl)
echo "the credential as the register run saw it:"
printf '%s\n' "$credential" | sed 's/^/  | /'
# Readable by the account, and by no one else: owned by it with mode 0400,
# or root's with the account named in an ACL.
if grep -qx "credential: owner $account ([0-9]*), group .*, mode 400" <<<"$credential"; then
  echo "the credential is the account's own, mode 0400"
elif grep -qx "user:$account:r--" <<<"$credential" &&
     grep -qx 'other::---' <<<"$credential"; then
  echo "the credential is readable by the account through an ACL"
else
  fail "the credential the register run read is neither the account's with mode 0400 nor readable through an ACL"
fi

# A second start: the condition skips it, and the unit does not fail.
phase "starting the register unit again"
if ! out=$(inside 90 systemctl start "$register_unit" 2>&1); then
  fail "a second start of $register_unit failed: $out"
fi
phase_done
skipped_by_condition "after a second start"
count=$(servers)
[ "$count" = 1 ] || fail "after a second start the service holds $count servers, not 1"

# --- before the server is authorized ----------------------------------------------------

phase "a sync before the server is authorized"
if out=$(inside 90 systemctl start "$sync_unit" 2>&1); then
  fail "a sync before the server was authorized succeeded"
fi
phase_done
why=$(unit_journal "$sync_unit")
grep -qF 'server is not authorized yet' <<<"$why" ||
  fail "the sync's journal does not say the server is not authorized: $why"
echo "the refused sync's journal:"
printf '%s\n' "$why" | tail -n 5 | sed 's/^/  | /'

phase "stopping the container (first boot)"
stop_container 60
phase_done

# =====================================================================================
# The second boot, from the same overlay.
# =====================================================================================

phase "booting the container again"
boot 2
phase_done
# Started at boot, as enabled, and skipped.
skipped_by_condition "at boot"
unit_journal "$register_unit" | grep -qF "$register_unit: Skipped due to 'exec-condition'." ||
  fail "the register unit's journal of this boot shows no skipped start:" \
    "$(unit_journal "$register_unit")"
timer_waits "after the reboot"
count=$(servers)
[ "$count" = 1 ] || fail "after a reboot the service holds $count servers, not 1"

# --- authorized: the keys arrive ----------------------------------------------------------

key_one='ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIPkgBootedKeyOne one@example'
key_two='ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIPkgBootedKeyTwo two@example'
key_three='ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIPkgBootedKeyThree three@example'
server_key=$(admin "${url}admin/state" |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["servers"][0]["serverKey"])')
code=$(admin -o /dev/null -w '%{http_code}' -d '' "${url}admin/servers/$server_key/authorize")
[ "$code" = 200 ] || fail "authorizing the server answered $code"
code=$(printf '%s\n' "$key_one" "$key_two" |
  admin -o /dev/null -w '%{http_code}' --data-binary @- "${url}admin/accounts/$user_key/keys")
[ "$code" = 200 ] || fail "adding keys answered $code"

# A System V shared memory segment of the account's, as a program of its
# own (a database, a cache) would hold one across the timed runs.
segment=$(inside 30 setpriv --reuid="$account" --regid="$account" --init-groups \
  ipcmk -M 4096 | sed -n 's/^Shared memory id: \([0-9]*\)$/\1/p')
[ -n "$segment" ] || fail "ipcmk made no segment as $account"
segment_there() {
  [ "$(inside 10 ipcs -m -i "$1" 2>/dev/null | sed -n 's/^uid=\([0-9]*\).*/\1/p')" = \
    "$(inside 10 id -u "$account")" ]
}

# The sync unit writes in the home only where it must, and both places are
# there already: the register unit made the state directory and ~/.ssh, and
# cloud-init's ssh-authkey-fingerprints module an empty authorized_keys in
# it. The test makes neither.
authorized_keys=/home/$account/.ssh/authorized_keys
echo "before the first sync: $(inside 10 stat -c '%n %U %a' "/home/$account/.ssh" \
  "$authorized_keys" 2>&1 | paste -sd ';' -)"
phase "a sync after the server is authorized"
out=$(inside 90 systemctl start "$sync_unit" 2>&1)
sync_status=$?
phase_done
echo "the sync's journal:"
unit_journal "$sync_unit" | tail -n 5 | sed 's/^/  | /'
if [ "$sync_status" -ne 0 ]; then
  fail "the sync after authorization failed: $out"
else
  got=$(inside 10 cat "$authorized_keys")
  [ "$got" = "$key_one"$'\n'"$key_two" ] || fail "$authorized_keys after the sync: '$got'"
  echo "$authorized_keys: $(inside 10 stat -c '%U %a' "$authorized_keys")," \
    "in $(inside 10 stat -c '%U %a' "/home/$account/.ssh")"
fi
sandbox=$(inside 30 journalctl --no-pager -b -o cat -u "$sync_unit" -t sh | tail -n 3)
want_sandbox="sandbox: /home/$account read-only
sandbox: /home/$account/.ssh writable
sandbox: /home/$account/.config/haldrin-client writable"
[ "$sandbox" = "$want_sandbox" ] || fail "what the sync run may write in the home: '$sandbox'"
[ -n "$segment" ] && ! segment_there "$segment" &&
  fail "$account's shared memory segment is gone after a sync"

# --- the published list -------------------------------------------------------------

# The example's drop-in, as it gives it; then a key revoked and one added,
# so that the list is seen to hold exactly what the service holds.
printf '%s\n' "$publish_dropin" |
  write_file "/etc/systemd/system/$sync_unit.d/publish.conf" 0644
inside 60 systemctl daemon-reload || fail "systemctl daemon-reload failed"
code=$(printf '%s\n' "$key_two" |
  admin -o /dev/null -w '%{http_code}' --data-binary @- "${url}admin/accounts/$user_key/keys/revoke")
[ "$code" = 200 ] || fail "revoking a key answered $code"
code=$(printf '%s\n' "$key_three" |
  admin -o /dev/null -w '%{http_code}' --data-binary @- "${url}admin/accounts/$user_key/keys")
[ "$code" = 200 ] || fail "adding a key answered $code"

published=/var/lib/haldrin-client/keys/$account/authorized_keys
phase "a publishing sync"
out=$(inside 90 systemctl start "$sync_unit" 2>&1)
sync_status=$?
phase_done
if [ "$sync_status" -ne 0 ]; then
  fail "the publishing sync failed: $out; its journal:"
  unit_journal "$sync_unit" | tail -n 5 >&2
else
  got=$(inside 10 cat "$published")
  [ "$got" = "$key_one"$'\n'"$key_three" ] || fail "$published after the sync: '$got'"
  echo "$published: $(inside 10 stat -c '%U %a' "$published")"
fi
[ -n "$segment" ] && ! segment_there "$segment" &&
  fail "$account's shared memory segment is gone after a publishing sync"

# The segment check can fail: a unit of the account's with RemoveIPC=
# removes it when it stops.
if [ -n "$segment" ]; then
  inside 60 systemd-run --wait --quiet --collect -p User="$account" -p RemoveIPC=yes \
    /bin/true || fail "systemd-run with RemoveIPC=yes failed"
  segment_there "$segment" &&
    fail "$account's segment outlived even a unit with RemoveIPC=yes; the check proves nothing"
fi

# --- the user unit ---------------------------------------------------------------------

# The account's own service manager (kept running by lingering) runs the
# user unit with the same sandbox: in the home only ~/.ssh and the state
# directory may change. It merges into the file the template wrote, whose
# revoked key a plain sync keeps.
uid=$(inside 10 id -u "$account")
# nspawn's /proc/kmsg is a bind mount of a file it has unlinked, which a
# user manager, that mounts no /proc of its own, cannot copy into a unit's
# namespace: in this container alone the unit could not start with it.
printf '[Service]\nProtectKernelLogs=no\n' |
  write_file "/etc/systemd/user/haldrin-client-sync.service.d/container.conf" 0644
inside 30 loginctl enable-linger "$account" || fail "loginctl enable-linger $account failed"
for _ in $(seq 1 50); do
  [ "$(unit_prop "user@$uid.service" ActiveState)" = active ] && break
  sleep 0.2
done
phase "a sync by the account's user unit"
out=$(inside 90 setpriv --reuid="$account" --regid="$account" --init-groups \
  env XDG_RUNTIME_DIR="/run/user/$uid" systemctl --user start haldrin-client-sync.service 2>&1)
user_status=$?
phase_done
user_journal=$(inside 30 journalctl --no-pager -b -o cat _UID="$uid" \
  _SYSTEMD_USER_UNIT=haldrin-client-sync.service)
echo "the user unit's journal:"
printf '%s\n' "$user_journal" | tail -n 5 | sed 's/^/  | /'
if [ "$user_status" -ne 0 ]; then
  fail "the user unit's sync failed: $out; the user manager's journal:"
  inside 30 journalctl --no-pager -b -o cat -u "user@$uid.service" | tail -n 20 >&2
else
  grep -qx "Synced 2 SSH keys into $authorized_keys" <<<"$user_journal" ||
    fail "the user unit's journal does not say it synced 2 keys into $authorized_keys"
  got=$(inside 10 cat "$authorized_keys")
  [ "$got" = "$key_one"$'\n'"$key_two"$'\n'"$key_three" ] ||
    fail "$authorized_keys after the user unit's sync: '$got'"
fi
sandbox=$(grep '^sandbox: ' <<<"$user_journal" | tail -n 3)
[ "$sandbox" = "$want_sandbox" ] ||
  fail "what the user unit's run may write in the home: '$sandbox'"

# --- the journal of both boots ---------------------------------------------------------

boots=$(inside 30 journalctl --no-pager --list-boots | grep -cE '^ *-?[0-9]+ [0-9a-f]{32} ')
[ "$boots" = 2 ] || fail "the journal holds $boots boots, not both"
if inside 60 journalctl --no-pager -o export | grep -aqF "$user_key"; then
  fail "the journal holds the user key:"
  inside 60 journalctl --no-pager -o export | grep -aF "$user_key" | head -n 5 >&2
fi
failed_units=$(inside 30 systemctl list-units --failed --plain --no-legend)
[ -z "$failed_units" ] || fail "failed units: $failed_units"

phase "stopping the container (second boot)"
stop_container 60
phase_done

# The root is as it was: what the machine wrote went into the overlay.
for p in etc/credstore home/$account var/lib/cloud/instance; do
  [ ! -e "$root_fs/$p" ] || fail "the run wrote /$p into the root itself"
done

us=$(($(now_us) - test_start))
printf 'time: the whole test: %d.%ds\n' $((us / 1000000)) $((us % 1000000 / 100000))
if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "booted systemd: the example enrolled the server once and its units worked"
