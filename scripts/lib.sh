# Shared by the test scripts (sourced, not run): minimal Debian trees made
# with debootstrap for either supported release, and commands run in them.

# The first Debian archive (and security archive) this machine's apt uses.
deb_mirror() {
  local uri
  uri=$(awk '/^URIs:/ && $2 !~ /security/ {print $2; exit}' /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
  [ -n "$uri" ] || uri=$(awk '$1 == "deb" && $3 !~ /security/ {print $2; exit}' /etc/apt/sources.list 2>/dev/null || true)
  echo "${uri:-http://deb.debian.org/debian}"
}
deb_security_mirror() {
  local uri
  uri=$(awk '/^URIs:/ && $2 ~ /security/ {print $2; exit}' /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
  [ -n "$uri" ] || uri=$(awk '$1 == "deb" && $2 ~ /security/ {print $2; exit}' /etc/apt/sources.list 2>/dev/null || true)
  echo "$uri"
}

# The Debian release number of a suite name, and of this machine.
suite_release() {
  case $1 in bookworm) echo 12 ;; trixie) echo 13 ;; *) return 1 ;; esac
}
host_release() {
  (. /etc/os-release 2>/dev/null && [ "${ID:-}" = debian ] && echo "${VERSION_ID:-}") || true
}

# in_tree DIR COMMAND...: runs COMMAND as root in the tree, in a mount
# namespace of its own (the tree's root a mount point, /proc, /sys and /dev
# of this machine, a /run of its own), so that every mount goes away with
# the command. The environment is a clean one: pass variables with env.
in_tree() {
  local dir=$1; shift
  unshare --mount --propagation private /bin/sh -c '
    d=$1; shift
    mount --bind "$d" "$d" &&
    mount --rbind /proc "$d/proc" && mount --rbind /sys "$d/sys" && mount --rbind /dev "$d/dev" &&
    mount -t tmpfs -o mode=755 tmpfs "$d/run" || exit 125
    exec chroot "$d" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"' in_tree "$dir" "$@"
}

# debian_tree [--arch ARCH] SUITE DIR LOG [PACKAGE...]: a minimal Debian
# SUITE in DIR with the packages installed, made once: a complete tree
# (DIR/.complete) is kept as it is. Trees with packages start as copies of
# the suite's bare tree beside them (SUITE-minbase, or SUITE-ARCH-minbase),
# so that debootstrap runs once per suite. Its apt uses this machine's
# mirrors under the suite's own names. A tree of another architecture
# (--arch arm64) is unpacked here and configured by its own programs under
# qemu's user-mode emulation: the binfmt_misc registration of that
# processor's emulator, with its F flag, must be in place.
debian_tree() {
  local arch="" suite dir log security base
  if [ "${1:-}" = --arch ]; then arch=$2; shift 2; fi
  suite=$1 dir=$2 log=$3; shift 3
  [ -f "$dir/.complete" ] && return 0
  base=$(dirname "$dir")/$suite${arch:+-$arch}-minbase
  if [ $# -gt 0 ] && [ "$dir" != "$base" ]; then
    debian_tree ${arch:+--arch "$arch"} "$suite" "$base" "$base.log" || return 1
    echo "== making a Debian $suite${arch:+ $arch} tree with $* in $dir (once)"
    rm -rf --one-file-system "$dir"; mkdir -p "$dir"
    cp -a "$base/." "$dir/"
    rm -f "$dir/.complete"
    if ! in_tree "$dir" /bin/sh -c \
        'apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@"' \
        sh "$@" >"$log" 2>&1; then
      tail -n 20 "$log" >&2; return 1
    fi
    touch "$dir/.complete"
    return 0
  fi
  echo "== making a Debian $suite${arch:+ $arch} tree in $dir (once)"
  if ! command -v debootstrap >/dev/null; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
  fi
  rm -rf --one-file-system "$dir"; mkdir -p "$(dirname "$dir")"
  if [ -z "$arch" ] || [ "$arch" = "$(dpkg --print-architecture)" ]; then
    if ! debootstrap --variant=minbase "$suite" "$dir" "$(deb_mirror)" >"$log" 2>&1; then
      tail -n 20 "$log" >&2; return 1
    fi
  else
    # The second stage mounts what it needs itself, in a mount namespace of
    # its own here.
    if ! { debootstrap --arch="$arch" --foreign --variant=minbase "$suite" "$dir" "$(deb_mirror)" &&
           unshare --mount --propagation private chroot "$dir" /debootstrap/debootstrap --second-stage
         } >"$log" 2>&1; then
      tail -n 20 "$log" >&2; return 1
    fi
  fi
  security=$(deb_security_mirror)
  rm -f "$dir/etc/apt/sources.list"
  { printf 'Types: deb\nURIs: %s\nSuites: %s %s-updates\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
      "$(deb_mirror)" "$suite" "$suite"
    [ -z "$security" ] || printf '\nTypes: deb\nURIs: %s\nSuites: %s-security\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
      "$security" "$suite"
  } >"$dir/etc/apt/sources.list.d/debian.sources"
  printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$dir/etc/hosts"
  echo "vandrel-$suite" >"$dir/etc/hostname"
  cp /etc/resolv.conf "$dir/etc/resolv.conf" 2>/dev/null || true
  touch "$dir/.complete"
}

# copy_checkout DIR: the checkout's tracked files as they are in the work
# tree (uncommitted changes included), without build folders, into DIR.
copy_checkout() {
  local dest=$1
  rm -rf --one-file-system "$dest"; mkdir -p "$dest"
  git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf - | tar -xf - -C "$dest"
}
