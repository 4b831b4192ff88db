#!/bin/sh
# `make install` then `make uninstall` (scripts/install, scripts/uninstall)
# into a temporary root leave it as they found it: every file and every
# directory the install made goes, and what was there before stays, even a
# directory of the install's own that was empty before. Three roots: an
# empty one, one where some of the install's directories exist already
# (one holding someone else's file), and one reached through DESTDIR.
#
# usage: install_test.sh BUILD_DIR SOURCE_DIR
set -u

build_dir=${1:?usage: install_test.sh BUILD_DIR SOURCE_DIR}
source_dir=${2:?usage: install_test.sh BUILD_DIR SOURCE_DIR}

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

tmp=$(mktemp -d "${TMPDIR:-/tmp}/haldrin-install-test.XXXXXX") || exit 1
# The install writes the tree's install_manifest.txt and the records of
# scripts/install, which the developer's own `make uninstall` reads: they
# are put aside before (so that this test starts from none) and put back at
# the end.
records="install_manifest.txt install_files.txt install_dirs.txt"
saved() {
  for f in $records; do
    if [ -f "$tmp/saved/$f" ]; then
      cp -p "$tmp/saved/$f" "$build_dir/$f"
    else
      rm -f "$build_dir/$f"
    fi
  done
  rm -rf "$tmp"
}
mkdir "$tmp/saved"
for f in $records; do
  if [ -f "$build_dir/$f" ]; then
    cp -p "$build_dir/$f" "$tmp/saved/$f" && rm -f "$build_dir/$f"
  fi
done
trap saved EXIT

# Everything under ROOT, one path a line relative to it, sorted.
listing() {
  (cd "$1" && find . -mindepth 1 | sort)
}

# One round: ROOT as it is now, an install with PREFIX (and DESTDIR when
# given), then an uninstall: ROOT must be as it was, and the install must
# have put the program in place in between.
round() {
  name=$1 root=$2 prefix=$3 destdir=$4
  before=$(listing "$root")
  if ! DESTDIR=$destdir "$source_dir/scripts/install" "$build_dir" "$prefix" \
      >"$tmp/install.log" 2>&1; then
    cat "$tmp/install.log" >&2
    fail "$name: the install failed"
    return
  fi
  [ -x "$destdir$prefix/bin/haldrin-client" ] ||
    fail "$name: no $destdir$prefix/bin/haldrin-client after the install"
  if ! "$source_dir/scripts/uninstall" "$build_dir" >"$tmp/uninstall.log" 2>&1; then
    cat "$tmp/uninstall.log" >&2
    fail "$name: the uninstall failed"
  fi
  after=$(listing "$root")
  if [ "$after" != "$before" ]; then
    fail "$name: the uninstall left the root other than it was before the install"
    printf '%s\n' "$before" >"$tmp/before"
    printf '%s\n' "$after" >"$tmp/after"
    diff -u "$tmp/before" "$tmp/after" | sed 's/^/    /' >&2
  fi
}

mkdir -p "$tmp/empty"
round "an empty root" "$tmp/empty" "$tmp/empty/opt/haldrin" ""

mkdir -p "$tmp/used/usr/local/bin" "$tmp/used/usr/local/share/man/man1"
echo "another program's page" >"$tmp/used/usr/local/share/man/man1/other.1"
round "a root where some directories exist" "$tmp/used" "$tmp/used/usr/local" ""

mkdir -p "$tmp/dest"
round "a root given as DESTDIR" "$tmp/dest" "/usr/local" "$tmp/dest"

[ "$failures" -eq 0 ] || exit 1
echo "install and uninstall leave each root as it was"
