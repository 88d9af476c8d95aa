# shellcheck shell=bash
# The service test's package: the tools it needs, the package built the README's
# way in the release it is for, lintian of that release, and the hardening
# that Debian's own programs have.
# Sourced by scripts/service-test.sh, whose variables it uses.

# ---- tools, package, container ----
install_tools() {
  local need
  mapfile -t need < <(missing_packages debootstrap systemd-container lintian sqlite3 openssl python3 python3-prometheus-client snmpd \
    iproute2 procps util-linux git)
  [ ${#need[@]} -gt 0 ] || return 0
  echo "== installing ${need[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
  # snmpd only for its program: leave its system service off, as setup.sh does.
  if [[ " ${need[*]} " == *" snmpd "* ]]; then
    systemctl disable --now snmpd >/dev/null 2>&1 || systemctl disable snmpd >/dev/null 2>&1 || true
    # Without systemd, the service's own script stops the daemon it started
    # (by its pid file), and no other snmpd.
    if [ -x /etc/init.d/snmpd ]; then /etc/init.d/snmpd stop >/dev/null 2>&1 || true; fi
  fi
}

# The package, built the README's way in the release it is for. The
# reference control plane runs on this machine, so it is built here.
build_package() {
  mkdir -p "$cache"
  # The package is stamped with the time of the last commit wherever it is built.
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
  export SOURCE_DATE_EPOCH
  echo "== building the reference control plane (build-pkg)"
  cmake --preset pkg >/dev/null
  cmake --build build-pkg -j"$(nproc)" --target vandrel-controlplane
  if [ "$(host_release)" = "$release" ]; then
    echo "== building the package for Debian $release here (build-pkg)"
    deb=$(build_deb build-pkg) || fail "building the package"
  else
    buildtree=$cache/$suite-build
    echo "== building the package in Debian $release ($buildtree)"
    deb=$(deb_in_tree "$suite" "$cache") || fail "building the package in Debian $suite"
  fi
  version=$(dpkg-deb -f "$deb" Version)
  upstream_version=${version%%~*}
  echo "== $deb"
  dpkg-deb -f "$deb" Depends
  case $version in *"~deb$release") ;; *) fail "package version $version is not marked ~deb$release" ;; esac
}

# lintian of the release the package is built in.
lint() {
  if [ -z "$buildtree" ]; then
    lintian --fail-on error,warning --display-info "$1"
  else
    cp "$1" "$buildtree/root/"
    in_tree "$buildtree" lintian --fail-on error,warning --display-info "/root/$(basename "$1")"
  fi
}
check_lintian() {
  echo "== lintian (Debian $release)"
  lint "$deb" >"$cache/lintian.out" 2>&1 || { cat "$cache/lintian.out" >&2; fail "lintian"; }
  cat "$cache/lintian.out"
  if grep -q 'hardening-' "$cache/lintian.out"; then fail "lintian reports missing hardening"; fi
  pass "lintian of Debian $release: no error or warning, no hardening tag"
}

# Hardened as Debian builds its own programs: what hardening-check looks for.
check_hardening() {
  local unpacked bin dynsyms dynamic headers
  unpacked=$(mktemp -d)
  dpkg-deb -x "$deb" "$unpacked"
  bin=$unpacked/usr/bin/vandrel-agent
  dynsyms=$(readelf --dyn-syms -W "$bin")
  dynamic=$(readelf -d -W "$bin")
  headers=$(readelf -lh -W "$bin")
  rm -rf "$unpacked"
  grep -q 'Type:.*DYN' <<<"$headers" || fail "the agent is not position-independent"
  grep -q 'GNU_RELRO' <<<"$headers" || fail "the agent has no read-only relocations"
  grep -qE 'BIND_NOW|FLAGS_1.*NOW' <<<"$dynamic" || fail "the agent is not bound at start (no BIND_NOW)"
  grep -q '__stack_chk_fail' <<<"$dynsyms" || fail "the agent has no stack protector"
  grep -qE '__[a-z0-9_]+_chk@' <<<"$dynsyms" || fail "the agent calls no fortified function"
  pass "hardened: PIE, RELRO bound at start, stack protector, fortified functions"
}

# A pristine Debian with systemd, made once.
