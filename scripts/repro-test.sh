#!/usr/bin/env bash
# Reproducible packages: builds the Debian package twice, the README's way,
# from two clones of the checkout's last commit in two folders of different
# names, one after the other, and requires the two .deb files to be the same
# bytes. Where they differ, diffoscope (from Debian) shows how.
#
# Usage (as root or with the build dependencies installed):
#   bash scripts/repro-test.sh   (or: bash scripts/test.sh repro)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. scripts/lib.sh
bash scripts/setup.sh

work=$(mktemp -d /var/tmp/vandrel-repro.XXXXXX)
trap 'rm -rf --one-file-system "$work"' EXIT
check_prefix=repro-test

rev=$(git rev-parse HEAD)
build() {  # folder: a clone there of the commit, built as the README says
  local dir=$1
  git clone -q "$root" "$dir"
  git -C "$dir" checkout -q "$rev"
  (
    cd "$dir"
    # Compiled afresh: an object from the compiler cache would hide a difference.
    export CCACHE_DISABLE=1
    build_deb -q build >/dev/null
  ) || fail "building the package in $dir"
  ls "$dir"/build/vandrel-agent_*.deb
}

echo "== two package builds of ${rev:0:12} in two folders"
first=$(build "$work/first/vandrel")
second=$(build "$work/another-folder/src/vandrel")
echo "   $first"
echo "   $second"
if ! cmp "$first" "$second"; then
  command -v diffoscope >/dev/null || install_missing diffoscope-minimal >/dev/null 2>&1 || true
  command -v diffoscope >/dev/null && diffoscope --text - "$first" "$second" | head -n 200 >&2
  fail "the two packages differ"
fi
echo "  ok: the two packages are the same bytes ($(sha256sum <"$first" | cut -c1-16)…, $(stat -c %s "$first") bytes)"
