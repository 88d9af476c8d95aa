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
# Usage: bash scripts/repo.sh [--key-file FILE | --key-id ID] OUT_DIR [PACKAGE.deb ...]
#   --key-file FILE  a secret key (armoured or binary, without passphrase)
#                    imported into a keyring of this run only
#   --key-id ID      a key of the caller's own gpg keyring (GNUPGHOME)
#   neither          a throwaway key made for this run and deleted after it;
#                    the repository is then only as trusted as the key file
#                    published beside it
# Without packages it takes those the project's builds left: build-pkg/ and
# build-release/ (this machine's release), build-service/*-deb/ and
# build-arm64/.
set -euo pipefail
cd "$(dirname "$0")/.."

usage="usage: scripts/repo.sh [--key-file FILE | --key-id ID] OUT_DIR [PACKAGE.deb ...]"
key_file="" key_id=""
while [ $# -gt 0 ]; do
  case $1 in
    --key-file) [ $# -ge 2 ] || { echo "$usage" >&2; exit 2; }; key_file=$2; shift 2 ;;
    --key-id) [ $# -ge 2 ] || { echo "$usage" >&2; exit 2; }; key_id=$2; shift 2 ;;
    -h|--help) echo "$usage"; exit 0 ;;
    -*) echo "$usage" >&2; exit 2 ;;
    *) break ;;
  esac
done
[ $# -ge 1 ] || { echo "$usage" >&2; exit 2; }
[ -z "$key_file" ] || [ -z "$key_id" ] || { echo "repo: give --key-file or --key-id, not both" >&2; exit 2; }
out=$1; shift
debs=("$@")
if [ ${#debs[@]} -eq 0 ]; then
  shopt -s nullglob
  debs=(build-pkg/vandrel-agent_*.deb build-release/vandrel-agent_*.deb build-service/*-deb/vandrel-agent_*.deb
        build-arm64/vandrel-agent_*.deb)
  shopt -u nullglob
fi

for tool in apt-ftparchive:apt-utils gpg:gpg gpgv:gpgv gzip:gzip; do
  command -v "${tool%%:*}" >/dev/null || { echo "repo: needs ${tool%%:*} (apt-get install ${tool#*:})" >&2; exit 2; }
done

suite_of() {  # VERSION
  case $1 in *~deb12) echo bookworm ;; *~deb13) echo trixie ;; *) return 1 ;; esac
}

mkdir -p "$out/pool/main/v/vandrel-agent"
out=$(cd "$out" && pwd)
for deb in "${debs[@]}"; do
  [ -f "$deb" ] || { echo "repo: no such package: $deb" >&2; exit 2; }
  [ "$(dpkg-deb -f "$deb" Package)" = vandrel-agent ] || { echo "repo: not a vandrel-agent package: $deb" >&2; exit 2; }
  suite_of "$(dpkg-deb -f "$deb" Version)" >/dev/null ||
    { echo "repo: $deb is for no Debian release (its version lacks ~deb12 or ~deb13)" >&2; exit 2; }
  cp "$deb" "$out/pool/main/v/vandrel-agent/"
done

# The signing key, in a keyring of this run's own unless the caller names
# one of theirs.
gpg_home=$(mktemp -d)
trap 'gpgconf --homedir "$gpg_home" --kill all >/dev/null 2>&1 || true; rm -rf "$gpg_home"' EXIT
gpg_run() { gpg --batch --quiet --no-tty --pinentry-mode loopback --passphrase '' "$@"; }
if [ -n "$key_id" ]; then
  gpg_run() { gpg --batch --quiet --no-tty "$@"; }
  key=$key_id
else
  export GNUPGHOME=$gpg_home
  if [ -n "$key_file" ]; then
    gpg_run --import "$key_file" 2>/dev/null || { echo "repo: cannot import the key in $key_file" >&2; exit 2; }
  else
    echo "repo: no key given: signing with a throwaway key made for this run (for tests and demos only)"
    gpg_run --quick-generate-key "vandrel throwaway repository key <repository@vandrel.invalid>" ed25519 sign 7d
  fi
  key=$(gpg --batch --with-colons --list-secret-keys 2>/dev/null | awk -F: '$1 == "fpr" {print $10; exit}')
  [ -n "$key" ] || { echo "repo: no secret key in $key_file" >&2; exit 2; }
fi
gpg_run --export "$key" >"$out/vandrel-archive-keyring.gpg"
[ -s "$out/vandrel-archive-keyring.gpg" ] || { echo "repo: no public key for $key" >&2; exit 2; }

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
echo "repo: signed by $key; public key $out/vandrel-archive-keyring.gpg"
