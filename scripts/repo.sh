#!/usr/bin/env bash
# Lays out a signed APT repository of the agent's packages in OUT_DIR:
#   pool/main/v/vandrel-agent/*.deb      every package given, now or before
#   dists/{bookworm,trixie}/main/binary-ARCH/Packages, Packages.gz
#   dists/{bookworm,trixie}/{Release,InRelease,Release.gpg}
#   vandrel-archive-keyring.gpg          the public key, for /etc/apt/keyrings
# A package goes to the suite of the Debian release it was built for (its
# version ends in ~deb12: bookworm, ~deb13: trixie), under its own
# architecture (amd64, arm64). Packages already in the pool stay, so that
# publishing a new version keeps the older ones installable. The indices are
# made with apt-ftparchive (apt-utils) and signed with gpg: an ed25519 key
# and SHA-512 digests, which both Debian 12's gpgv and Debian 13's sqv accept.
#
# Usage: bash scripts/repo.sh [--key-file FILE | --key-id ID] [--valid-days N] OUT_DIR [PACKAGE.deb ...]
#   --key-file FILE  a secret key (armoured or binary, without passphrase),
#                    readable by its owner alone, imported into a keyring of
#                    this run only; the file must hold exactly one key
#   --key-id ID      a secret key of the caller's own gpg keyring (GNUPGHOME):
#                    a fingerprint, or a key id or user id that names exactly
#                    one secret key there (an ambiguous one is refused)
#   neither          a throwaway key made for this run and deleted after it,
#                    for tests and demos only
#   --valid-days N   Valid-Until in each Release, N days from now: apt then
#                    refuses the repository once that date has passed, until
#                    it is published again (default: no Valid-Until)
# The signing key's fingerprint is printed: operators check the published
# key file against it, so publish it apart from the repository (release
# notes, README). Only that one key is exported into the key file.
# Without packages it takes those the project's builds left: build-pkg/ and
# build-release/ (this machine's release), build-service/*-deb/ and
# build-arm64/. Relative paths are taken from the caller's folder.
set -euo pipefail

usage="usage: scripts/repo.sh [--key-file FILE | --key-id ID] [--valid-days N] OUT_DIR [PACKAGE.deb ...]"
# A path as given, made absolute from the caller's folder before the script
# changes its own.
absolute() { case $1 in /*) printf '%s\n' "$1" ;; *) printf '%s\n' "$PWD/$1" ;; esac; }
key_file="" key_id="" valid_days=""
while [ $# -gt 0 ]; do
  case $1 in
    --key-file) [ $# -ge 2 ] || { echo "$usage" >&2; exit 2; }; key_file=$(absolute "$2"); shift 2 ;;
    --key-id) [ $# -ge 2 ] || { echo "$usage" >&2; exit 2; }; key_id=$2; shift 2 ;;
    --valid-days) [ $# -ge 2 ] || { echo "$usage" >&2; exit 2; }; valid_days=$2; shift 2 ;;
    -h|--help) echo "$usage"; exit 0 ;;
    -*) echo "$usage" >&2; exit 2 ;;
    *) break ;;
  esac
done
[ $# -ge 1 ] || { echo "$usage" >&2; exit 2; }
[ -z "$key_file" ] || [ -z "$key_id" ] || { echo "repo: give --key-file or --key-id, not both" >&2; exit 2; }
if [ -n "$valid_days" ]; then
  [[ $valid_days =~ ^[1-9][0-9]{0,4}$ ]] || { echo "repo: --valid-days takes a whole number of days from 1 to 99999" >&2; exit 2; }
fi
out=$(absolute "$1"); shift
debs=()
for deb in "$@"; do debs+=("$(absolute "$deb")"); done
cd "$(dirname "$0")/.."
if [ ${#debs[@]} -eq 0 ]; then
  shopt -s nullglob
  debs=("$PWD"/build-pkg/vandrel-agent_*.deb "$PWD"/build-release/vandrel-agent_*.deb
        "$PWD"/build-service/*-deb/vandrel-agent_*.deb "$PWD"/build-arm64/vandrel-agent_*.deb)
  shopt -u nullglob
fi

# The secret key goes nowhere else: a file that its group or others can
# read has been exposed already, and is refused rather than used.
if [ -n "$key_file" ]; then
  [ -f "$key_file" ] || { echo "repo: no such key file: $key_file" >&2; exit 2; }
  mode=$(stat -Lc %a "$key_file")
  (( (8#$mode & 8#044) == 0 )) || {
    echo "repo: $key_file can be read by its group or others (mode $mode): chmod 600 it, and take a new key if others may have read it" >&2
    exit 2
  }
fi

for tool in apt-ftparchive:apt-utils gpg:gpg gpgv:gpgv gzip:gzip; do
  command -v "${tool%%:*}" >/dev/null || { echo "repo: needs ${tool%%:*} (apt-get install ${tool#*:})" >&2; exit 2; }
done

suite_of() {  # VERSION
  case $1 in *~deb12) echo bookworm ;; *~deb13) echo trixie ;; *) return 1 ;; esac
}

# Everything is checked before anything is written.
for deb in "${debs[@]}"; do
  [ -f "$deb" ] || { echo "repo: no such package: $deb" >&2; exit 2; }
  [ "$(dpkg-deb -f "$deb" Package)" = vandrel-agent ] || { echo "repo: not a vandrel-agent package: $deb" >&2; exit 2; }
  suite_of "$(dpkg-deb -f "$deb" Version)" >/dev/null ||
    { echo "repo: $deb is for no Debian release (its version lacks ~deb12 or ~deb13)" >&2; exit 2; }
done

# The signing key, in a keyring of this run's own unless the caller names
# one of theirs.
gpg_home=$(mktemp -d)
trap 'gpgconf --homedir "$gpg_home" --kill all >/dev/null 2>&1 || true; rm -rf "$gpg_home"' EXIT
gpg_run() { gpg --batch --quiet --no-tty --pinentry-mode loopback --passphrase '' "$@"; }
if [ -n "$key_id" ]; then
  gpg_run() { gpg --batch --quiet --no-tty "$@"; }
  what="--key-id $key_id"
else
  export GNUPGHOME=$gpg_home
  if [ -n "$key_file" ]; then
    gpg_run --import "$key_file" 2>/dev/null || { echo "repo: cannot import the key in $key_file" >&2; exit 2; }
    what=$key_file
  else
    echo "repo: no key given: signing with a throwaway key made for this run (for tests and demos only)"
    gpg_run --quick-generate-key "vandrel throwaway repository key <repository@vandrel.invalid>" ed25519 sign 7d
    what="the throwaway key"
  fi
fi
# One secret key, by its fingerprint: the key that signs is the only key
# exported, whatever else the name matches.
mapfile -t fprs < <(gpg --batch --with-colons --list-secret-keys ${key_id:+-- "$key_id"} 2>/dev/null |
  awk -F: '$1 == "sec" {want = 1; next} $1 == "fpr" && want {print $10; want = 0}')
case ${#fprs[@]} in
  1) key=${fprs[0]} ;;
  0) echo "repo: no secret key in $what" >&2; exit 2 ;;
  *) echo "repo: $what names ${#fprs[@]} secret keys (${fprs[*]}): give one fingerprint" >&2; exit 2 ;;
esac

mkdir -p "$out/pool/main/v/vandrel-agent"
out=$(cd "$out" && pwd)
for deb in "${debs[@]}"; do cp "$deb" "$out/pool/main/v/vandrel-agent/"; done
gpg_run --export --export-options export-minimal "$key" >"$out/vandrel-archive-keyring.gpg"
exported=$(gpg --batch --with-colons --show-keys "$out/vandrel-archive-keyring.gpg" 2>/dev/null |
  awk -F: '$1 == "pub" {want = 1; next} $1 == "fpr" && want {print $10; want = 0}')
[ "$exported" = "$key" ] || { echo "repo: the exported key file does not hold $key alone" >&2; exit 1; }

# The indices of each suite and architecture: the packages of that release
# from the pool, paths relative to the repository's root.
cd "$out"
all=$(apt-ftparchive packages pool/main)
rm -rf dists
for suite in bookworm trixie; do
  case $suite in bookworm) tag='~deb12' ;; trixie) tag='~deb13' ;; esac
  archs=$(awk -v RS= -v tag="$tag" '$0 ~ "\nVersion: [^\n]*" tag "(\n|$)" {
      if (match($0, /\nArchitecture: [^\n]*/)) print substr($0, RSTART + 15, RLENGTH - 15) }' <<<"$all" | sort -u)
  [ -n "$archs" ] || continue
  for arch in $archs; do
    dir=dists/$suite/main/binary-$arch
    mkdir -p "$dir"
    awk -v RS= -v ORS='\n\n' -v tag="$tag" -v arch="$arch" \
      '$0 ~ "\nVersion: [^\n]*" tag "(\n|$)" && $0 ~ "\nArchitecture: " arch "(\n|$)"' <<<"$all" >"$dir/Packages"
    gzip -9nc "$dir/Packages" >"$dir/Packages.gz"
  done
  apt-ftparchive \
    -o APT::FTPArchive::Release::Origin=vandrel \
    -o APT::FTPArchive::Release::Label=vandrel \
    -o APT::FTPArchive::Release::Suite="$suite" \
    -o APT::FTPArchive::Release::Codename="$suite" \
    -o APT::FTPArchive::Release::Architectures="$(echo $archs)" \
    -o APT::FTPArchive::Release::Components=main \
    -o APT::FTPArchive::Release::Description="vandrel network-monitoring agent for Debian $suite" \
    -o APT::FTPArchive::Release::MD5=false -o APT::FTPArchive::Release::SHA1=false \
    ${valid_days:+-o APT::FTPArchive::Release::ValidTime=$((valid_days * 86400))} \
    release "dists/$suite" >"dists/$suite/Release.new"
  mv "dists/$suite/Release.new" "dists/$suite/Release"
  gpg_run --digest-algo SHA512 --local-user "$key" --clearsign -o "dists/$suite/InRelease" "dists/$suite/Release"
  gpg_run --digest-algo SHA512 --local-user "$key" --armor --detach-sign -o "dists/$suite/Release.gpg" \
    "dists/$suite/Release"
  # What apt will check: both signatures against the published key alone.
  gpgv --quiet --keyring "$out/vandrel-archive-keyring.gpg" "dists/$suite/InRelease" 2>/dev/null &&
    gpgv --quiet --keyring "$out/vandrel-archive-keyring.gpg" "dists/$suite/Release.gpg" "dists/$suite/Release" \
      2>/dev/null || { echo "repo: the signatures of $suite do not verify" >&2; exit 1; }
  # Debian 13's apt verifies with sqv, stricter about algorithms: so does
  # this, where sqv is installed.
  if command -v sqv >/dev/null; then
    sqv --keyring "$out/vandrel-archive-keyring.gpg" "dists/$suite/Release.gpg" "dists/$suite/Release" >/dev/null 2>&1 ||
      { echo "repo: sqv refuses the signature of $suite" >&2; exit 1; }
  fi
  echo "repo: $suite: $(cat dists/$suite/main/binary-*/Packages | grep -c '^Package:') packages ($(echo $archs))"
done
echo "repo: public key $out/vandrel-archive-keyring.gpg"
[ -z "$valid_days" ] || echo "repo: valid until $(awk '/^Valid-Until:/ {sub(/^Valid-Until: /, ""); print; exit}' dists/*/Release | head -n 1): publish again before then"
echo "repo: signed by the key with fingerprint $key"
