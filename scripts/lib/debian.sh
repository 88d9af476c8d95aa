# shellcheck shell=bash
# Debian, the machine's and others: the mirrors this machine's apt uses, the
# releases by name, the packages missing and their install, minimal Debian
# trees made with debootstrap for either supported release and commands run
# in them, the checkout copied into a tree, and a tree's removal.
# Sourced through scripts/lib.sh.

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

# ---- packages of this machine ----
# missing_packages PACKAGE...: those of the Debian packages that are not
# installed, one a line.
missing_packages() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
  done
}

# install_missing PACKAGE...: installs those of the Debian packages that are
# missing, saying which (apt-get, through sudo when not root; apt's own
# output goes nowhere, its errors to standard error). The programs of snmpd
# and tinyproxy are what the tests and the demo run, as processes of their
# own, yet Debian enables and starts their system services on install
# (snmpd answering "public"): those installed now are switched off again
# (services_off), and any the machine already had are left alone.
install_missing() {
  local need sudo=() svc
  mapfile -t need < <(missing_packages "$@")
  [ ${#need[@]} -gt 0 ] || return 0
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  echo "== installing ${need[*]}"
  "${sudo[@]}" apt-get update -qq || return 1
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null || return 1
  for svc in snmpd tinyproxy; do
    if [[ " ${need[*]} " == *" $svc "* ]]; then services_off "$svc"; fi
  done
}

# services_off SERVICE...: the system service of snmpd or tinyproxy disabled
# and stopped. Without systemd the package's init script started the daemon;
# its stop is not used (tinyproxy's matches by program alone and would signal
# every tinyproxy on the machine): the daemon is stopped by the pid file it
# wrote, and only if that pid is still its program.
services_off() {
  local sudo=() svc daemon pidfile
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  for svc in "$@"; do
    if [ -d /run/systemd/system ]; then
      "${sudo[@]}" systemctl disable --now "$svc" >/dev/null 2>&1 || true
      continue
    fi
    "${sudo[@]}" systemctl disable "$svc" >/dev/null 2>&1 || true
    case $svc in
      snmpd) daemon=/usr/sbin/snmpd pidfile=/run/snmpd.pid ;;
      tinyproxy)
        daemon=/usr/bin/tinyproxy
        pidfile=$(awk 'tolower($1) == "pidfile" { gsub(/"/, "", $2); print $2; exit }' \
          /etc/tinyproxy/tinyproxy.conf 2>/dev/null || true)
        ;;
      *) continue ;;
    esac
    if [ -n "$pidfile" ] && [ -f "$pidfile" ]; then
      "${sudo[@]}" start-stop-daemon --stop --quiet --oknodo --retry TERM/10/KILL/5 \
        --pidfile "$pidfile" --exec "$daemon" >/dev/null 2>&1 || true
    fi
  done
}

# ---- Debian trees ----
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
  install_missing debootstrap || return 1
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

# remove_tree DIR: unmounts whatever is mounted in DIR, deepest first, and
# removes it without crossing into another file system.
remove_tree() {
  awk -v r="$1" '$2 == r || index($2, r "/") == 1 {print $2}' /proc/mounts | sort -r |
    while read -r m; do umount -l "$m" 2>/dev/null; done
  rm -rf --one-file-system "$1"
}
