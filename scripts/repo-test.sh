#!/usr/bin/env bash
# The APT repository's trust, in a few seconds and a minimal Debian 12 tree
# (no container, no build of the agent: stand-in packages named
# vandrel-agent):
#   1. scripts/repo.sh: a --key-id that names two secret keys is refused and
#      writes nothing; a fingerprint signs, and the published key file holds
#      that key alone; a key file with two keys, or one its group or others
#      can read, is refused; relative paths are taken from the caller's
#      folder; --valid-days writes Valid-Until, N days after Date.
#   2. the README's lines under "From the APT repository", run as written in
#      the tree against the repository served over https on loopback: a key
#      file that holds a second key, or a fingerprint that is not the
#      published one, installs no key and the lines fail; the published one
#      installs the package.
#   3. the README's Origins-Pattern line: unattended-upgrades would upgrade
#      the agent with it, and would not without it.
#   4. the README's lines that switch the sources for the release upgrade:
#      Debian's (sources.list or debian.sources) and this repository's, not
#      another vendor's.
# Usage (as root): bash scripts/repo-test.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. scripts/lib.sh
checks_as_root repo-test

cache=$root/build-service
work="" tree=""
cleanup() {
  local rc=$?
  set +e
  trap - EXIT INT TERM
  stop_started
  [ -n "$tree" ] && remove_tree "$tree"
  [ -n "$work" ] && { gpgconf --homedir "$work/gnupg" --kill all >/dev/null 2>&1; rm -rf "$work"; }
  if [ $rc -eq 0 ]; then echo "== repository test passed"; else echo "== repository test FAILED" >&2; fi
  exit $rc
}

install_missing apt-utils gpg gpgv gzip openssl python3 debootstrap

work=$(mktemp -d /tmp/vandrel-repo-test.XXXXXX)
trap cleanup EXIT
trap 'exit 130' INT TERM
export GNUPGHOME=$work/gnupg
mkdir -m 0700 "$GNUPGHOME"
arch=$(dpkg --print-architecture)

# stand_in VERSION: a package named vandrel-agent with nothing in it.
stand_in() {
  local dir=$work/pkg-$1
  mkdir -p "$dir/DEBIAN"
  printf 'Package: vandrel-agent\nVersion: %s\nArchitecture: %s\nMaintainer: test <test@vandrel.invalid>\nDescription: stand-in\n stand-in for the repository test\n' \
    "$1" "$arch" >"$dir/DEBIAN/control"
  dpkg-deb --build --root-owner-group "$dir" "$work/vandrel-agent_$1_$arch.deb" >/dev/null
  echo "$work/vandrel-agent_$1_$arch.deb"
}
new_key() {  # NAME: a signing key in GNUPGHOME; prints its fingerprint
  gpg --batch --quiet --pinentry-mode loopback --passphrase '' \
    --quick-generate-key "$1 <ops@vandrel.invalid>" ed25519 sign 1d 2>/dev/null
  gpg --batch --with-colons --list-secret-keys "$1" 2>/dev/null | awk -F: '$1 == "fpr" {print $10; exit}'
}
keys_in() {  # KEYRING: the fingerprints of its keys, one a line
  gpg --batch --with-colons --show-keys "$1" 2>/dev/null |
    awk -F: '$1 == "pub" {want = 1; next} $1 == "fpr" && want {print $10; want = 0}'
}
repo() { bash "$root/scripts/repo.sh" "$@"; }

echo "== scripts/repo.sh"
deb_a=$(stand_in 0.1.0~deb12)
fpr_a=$(new_key "repository key A")
fpr_b=$(new_key "repository key B")

rc=0; repo --key-id ops@vandrel.invalid "$work/two" "$deb_a" >"$work/two.log" 2>&1 || rc=$?
[ $rc -eq 2 ] || fail "--key-id naming two secret keys: status $rc, not 2"
grep -qF "names 2 secret keys ($fpr_a $fpr_b)" "$work/two.log" ||
  { cat "$work/two.log" >&2; fail "--key-id naming two keys: no message naming both fingerprints"; }
[ ! -e "$work/two" ] || fail "--key-id naming two keys wrote $work/two"
pass "--key-id naming two secret keys: refused with both fingerprints, nothing written"

repo --key-id "$fpr_a" --valid-days 3 "$work/byfpr" "$deb_a" >"$work/byfpr.log" 2>&1 ||
  { cat "$work/byfpr.log" >&2; fail "--key-id FINGERPRINT"; }
[ "$(keys_in "$work/byfpr/vandrel-archive-keyring.gpg")" = "$fpr_a" ] ||
  fail "the published key file holds $(keys_in "$work/byfpr/vandrel-archive-keyring.gpg" | tr '\n' ' '), not $fpr_a alone"
[ "$(tail -n 1 "$work/byfpr.log")" = "repo: signed by the key with fingerprint $fpr_a" ] ||
  fail "last line: $(tail -n 1 "$work/byfpr.log")"
gpgv --quiet --keyring "$work/byfpr/vandrel-archive-keyring.gpg" "$work/byfpr/dists/bookworm/InRelease" 2>/dev/null ||
  fail "InRelease does not verify against the published key"
date_s=$(date -d "$(sed -n 's/^Date: //p' "$work/byfpr/dists/bookworm/Release")" +%s)
until_s=$(date -d "$(sed -n 's/^Valid-Until: //p' "$work/byfpr/dists/bookworm/Release")" +%s) ||
  fail "no Valid-Until with --valid-days 3"
[ $((until_s - date_s)) -eq $((3 * 86400)) ] || fail "Valid-Until is $((until_s - date_s)) s after Date, not 3 days"
pass "--key-id FINGERPRINT: that key alone published and printed, InRelease verifies; --valid-days 3: Valid-Until = Date + 3 days"

# A key file as an operator keeps it, used from another folder with
# relative paths.
gpg --batch --quiet --pinentry-mode loopback --passphrase '' --armor --export-secret-keys "$fpr_a" >"$work/key-a.asc"
gpg --batch --quiet --pinentry-mode loopback --passphrase '' --armor --export-secret-keys "$fpr_a" "$fpr_b" >"$work/key-ab.asc"
chmod 0600 "$work/key-a.asc" "$work/key-ab.asc"
mkdir "$work/elsewhere"; cp "$deb_a" "$work/key-a.asc" "$work/key-ab.asc" "$work/elsewhere/"
chmod 0644 "$work/elsewhere/key-a.asc"; chmod 0600 "$work/elsewhere/key-ab.asc"
before=$(git -C "$root" status --porcelain --ignored | sort)
rc=0; (cd "$work/elsewhere" && repo --key-file key-a.asc out "$(basename "$deb_a")") >"$work/mode.log" 2>&1 || rc=$?
[ $rc -eq 2 ] && grep -qF "can be read by its group or others (mode 644)" "$work/mode.log" ||
  { cat "$work/mode.log" >&2; fail "a key file of mode 0644: status $rc"; }
rc=0; (cd "$work/elsewhere" && repo --key-file key-ab.asc out "$(basename "$deb_a")") >"$work/ab.log" 2>&1 || rc=$?
[ $rc -eq 2 ] && grep -qF "names 2 secret keys" "$work/ab.log" || { cat "$work/ab.log" >&2; fail "a key file of two keys: status $rc"; }
[ ! -e "$work/elsewhere/out" ] || fail "a refused key file left $work/elsewhere/out"
chmod 0600 "$work/elsewhere/key-a.asc"
(cd "$work/elsewhere" && repo --key-file key-a.asc out "$(basename "$deb_a")") >"$work/rel.log" 2>&1 ||
  { cat "$work/rel.log" >&2; fail "--key-file key-a.asc out PACKAGE from another folder"; }
[ -f "$work/elsewhere/out/pool/main/v/vandrel-agent/$(basename "$deb_a")" ] || fail "relative OUT_DIR: no package under $work/elsewhere/out"
[ "$(keys_in "$work/elsewhere/out/vandrel-archive-keyring.gpg")" = "$fpr_a" ] || fail "relative paths: not key A alone"
! grep -q '^Valid-Until:' "$work/elsewhere/out/dists/bookworm/Release" || fail "Valid-Until without --valid-days"
[ "$(git -C "$root" status --porcelain --ignored | sort)" = "$before" ] || fail "repo.sh run from elsewhere changed the checkout"
pass "--key-file: mode 0644 refused, two keys refused; relative key, package and OUT_DIR taken from the caller's folder, nothing made in the checkout; no Valid-Until by default"

echo "== the README's lines in a minimal Debian 12 tree, the repository over https on loopback"
debian_tree bookworm "$cache/bookworm-repo" "$cache/bookworm-repo.log" \
  curl gpg ca-certificates unattended-upgrades || fail "making the Debian 12 tree"
tree=$(mktemp -d /var/tmp/vandrel-repo-tree.XXXXXX)
cp -a "$cache/bookworm-repo/." "$tree/"
make_certs "$work" "vandrel repository test CA" server="IP:127.0.0.1"
install -m 0644 "$work/ca.pem" "$tree/etc/apt/vandrel-test-ca.pem"  # readable by _apt
{ echo 'APT::Get::Assume-Yes "true";'
  echo 'Acquire::https::CaInfo "/etc/apt/vandrel-test-ca.pem";'
} >"$tree/etc/apt/apt.conf.d/90repo-test"
port=$(free_port tcp)
spawn /usr/bin/python3 tools/https_files.py "$work/served" "$port" "$work/server.pem" "$work/server-key.pem" \
  2>"$work/https.log"
url=https://127.0.0.1:$port
mkdir -p "$work/served"
wait_for 20 "the repository served on $url" curl -fsS --cacert "$work/ca.pem" -o /dev/null "$url/"

block=$(awk '/^### From the APT repository/ {f = 1} f && /^```sh/ {b = 1; next} b && /^```/ {exit} b' README.md)
[ -n "$block" ] || fail "no sh block under 'From the APT repository' in the README"
readme_lines() {  # FINGERPRINT LOG: the block as written, in the tree; its status
  local text=${block//REPO/$url}
  printf '%s\n' "${text//FINGERPRINT/$1}" >"$tree/root/readme-install.sh"
  rm -f "$tree/etc/apt/keyrings/vandrel.gpg" "$tree/etc/apt/sources.list.d/vandrel.sources"
  in_tree "$tree" env DEBIAN_FRONTEND=noninteractive CURL_CA_BUNDLE=/etc/apt/vandrel-test-ca.pem \
    sh -e /root/readme-install.sh >"$work/$2" 2>&1
}
serve() { rm -rf "$work/served"; cp -a "$1" "$work/served"; }

# A key file that also holds another key, as the earlier repo.sh could publish it.
serve "$work/byfpr"
gpg --batch --quiet --export "$fpr_a" "$fpr_b" >"$work/served/vandrel-archive-keyring.gpg"
if readme_lines "$fpr_a" two-keys.log; then fail "the README's lines took a key file of two keys"; fi
[ ! -e "$tree/etc/apt/keyrings/vandrel.gpg" ] || fail "a key file of two keys was installed"
grep -qF "is not the key $fpr_a: not installed" "$work/two-keys.log" || { cat "$work/two-keys.log" >&2; fail "no word of the refused key"; }
serve "$work/byfpr"
if readme_lines "$fpr_b" wrong-fpr.log; then fail "the README's lines took a key of another fingerprint"; fi
[ ! -e "$tree/etc/apt/keyrings/vandrel.gpg" ] || fail "a key of another fingerprint was installed"
grep -q "NO_PUBKEY" "$work/wrong-fpr.log" || { cat "$work/wrong-fpr.log" >&2; fail "apt-get update did not refuse the repository"; }
pass "a key file holding a second key, and a key that is not the published one: no key installed, apt refuses the repository"
readme_lines "$fpr_a" right.log || { tail -n 20 "$work/right.log" >&2; fail "the README's lines with the published fingerprint"; }
if grep -E '^(W|E): ' "$work/right.log"; then fail "apt warned on the README's lines"; fi
[ "$(in_tree "$tree" dpkg-query -W -f='${Version}' vandrel-agent)" = 0.1.0~deb12 ] || fail "vandrel-agent 0.1.0~deb12 not installed"
[ "$(keys_in "$tree/etc/apt/keyrings/vandrel.gpg")" = "$fpr_a" ] || fail "the installed key is not $fpr_a"
[ -z "$(find "$tree/tmp" -mindepth 1 -maxdepth 1 -name 'tmp.*')" ] || fail "the downloaded key was left in /tmp"
pass "the published fingerprint: the key installed from https, the package installed, apt silent, no file left in /tmp"

echo "== unattended-upgrades and the README's Origins-Pattern line"
deb_b=$(stand_in 0.1.1~deb12)
repo --key-file "$work/key-a.asc" "$work/byfpr" "$deb_a" "$deb_b" >"$work/repo-b.log" 2>&1 ||
  { cat "$work/repo-b.log" >&2; fail "publishing 0.1.1~deb12"; }
serve "$work/byfpr"
in_tree "$tree" apt-get update -qq >"$work/update-b.log" 2>&1 || { cat "$work/update-b.log" >&2; fail "apt-get update"; }
uu=$(awk '/^.unattended-upgrades. installs only/ {f = 1} f && /^```sh/ {b = 1; next} b && /^```/ {exit} b' README.md)
[ -n "$uu" ] || fail "no sh block about unattended-upgrades in the README"
printf '%s\n' "$uu" >"$tree/root/readme-uu.sh"
in_tree "$tree" unattended-upgrade --dry-run -v >"$work/uu-without.log" 2>&1 || true
grep -q 'Allowed origins are:' "$work/uu-without.log" || { cat "$work/uu-without.log" >&2; fail "unattended-upgrade --dry-run did not run"; }
if grep -q 'vandrel' "$work/uu-without.log"; then fail "unattended-upgrade took vandrel-agent without the Origins-Pattern line"; fi
in_tree "$tree" sh -e /root/readme-uu.sh >"$work/uu-with.log" 2>&1 ||
  { cat "$work/uu-with.log" >&2; fail "the README's unattended-upgrades lines"; }
grep -E 'Allowed origins are:.*origin=vandrel,codename=bookworm' "$work/uu-with.log" >/dev/null &&
  grep -E 'Packages that will be upgraded:.*vandrel-agent' "$work/uu-with.log" >/dev/null ||
  { cat "$work/uu-with.log" >&2; fail "unattended-upgrade does not take vandrel-agent with the README's line"; }
pass "unattended-upgrade --dry-run: vandrel-agent 0.1.1 left alone without the line, upgraded with it"

echo "== the README's lines that switch the sources for the release upgrade"
# Debian's lines in both forms, this repository's file, and another vendor's.
printf 'deb http://deb.debian.org/debian bookworm main\ndeb http://security.debian.org/debian-security bookworm-security main\n' \
  >"$tree/etc/apt/sources.list"
printf 'Types: deb\nURIs: https://apt.example.com/tools\nSuites: bookworm\nComponents: main\n' \
  >"$tree/etc/apt/sources.list.d/other-vendor.sources"
awk '/^\*\*A release upgrade\*\*/ {f = 1} f && /^```sh/ {b = 1; next} b && /^```/ {exit} b' README.md |
  sed -n '/^for f in/,/^done/p' >"$tree/root/readme-release.sh"
[ -s "$tree/root/readme-release.sh" ] || fail "no lines that switch the sources under 'A release upgrade' in the README"
in_tree "$tree" sh -e /root/readme-release.sh || fail "the README's lines that switch the sources"
grep -q '^Suites: trixie trixie-updates$' "$tree/etc/apt/sources.list.d/debian.sources" &&
  grep -q '^Suites: trixie-security$' "$tree/etc/apt/sources.list.d/debian.sources" ||
  fail "debian.sources: $(grep Suites "$tree/etc/apt/sources.list.d/debian.sources" | tr '\n' ' ')"
[ "$(cut -d' ' -f3 "$tree/etc/apt/sources.list" | tr '\n' ' ')" = "trixie trixie-security " ] ||
  fail "sources.list: $(cat "$tree/etc/apt/sources.list")"
grep -q '^Suites: trixie$' "$tree/etc/apt/sources.list.d/vandrel.sources" || fail "vandrel.sources not switched"
grep -q '^Suites: bookworm$' "$tree/etc/apt/sources.list.d/other-vendor.sources" || fail "another vendor's file was switched"
pass "Debian's sources.list and debian.sources and vandrel.sources switched to trixie (updates and security too); another vendor's file left alone"
