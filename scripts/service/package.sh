# shellcheck shell=bash
# The service test's package: the tools it needs, and the package built the
# README's way in the release it is for (its check is check_package, of
# scripts/lib/package.sh).
# Sourced by scripts/service-test.sh.
declare -g suite release cache  # set by service-test.sh

# ---- tools, package ----
install_tools() {
  install_missing debootstrap systemd-container lintian binutils sqlite3 openssl python3 \
    python3-prometheus-client snmpd iproute2 procps util-linux git || fail "installing the tools"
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
  echo "== $deb"
  dpkg-deb -f "$deb" Depends
  case $version in *"~deb$release") ;; *) fail "package version $version is not marked ~deb$release" ;; esac
}
