# shellcheck shell=bash
# The agent's Debian package: the packages a build needs, the recipe (built
# as the README builds it, here or in a Debian tree of another release), and
# its check (lintian of the release it is for, and the hardening that
# Debian's own programs have).
# Sourced through scripts/lib.sh.

# The Debian packages a build needs: its tools, the libraries it is built
# against (of the architecture built for: "${build_libs[@]/%/:arm64}" in a
# cross-build), the test framework, and what making and checking the
# package takes besides.
build_tools=(build-essential cmake pkg-config git protobuf-compiler protobuf-compiler-grpc)
build_libs=(libgrpc++-dev libprotobuf-dev libsqlite3-dev libyaml-dev libcurl4-openssl-dev libssl-dev)
# shellcheck disable=SC2034  # read by setup.sh and arm64-test.sh
test_libs=(libgtest-dev libgmock-dev)
package_tools=(file dpkg-dev lintian)

# pack_deb DIR: the Debian package of the build in DIR (cpack), in place of
# any made there before; prints its path. Its files carry the time
# SOURCE_DATE_EPOCH, or else that of the checkout's last commit.
pack_deb() {
  rm -f "$1"/vandrel-agent_*.deb
  (cd "$1" && cpack -G DEB >/dev/null) || return 1
  ls "$1"/vandrel-agent_*.deb
}

# build_deb [-q] DIR [CMAKE_ARG...]: the package as the README builds it, run
# from the checkout: the pkg preset (optimised, no tests) configured in DIR
# with the arguments, the agent built, then pack_deb. The build's output goes
# to standard error, or nowhere with -q; the package's path to standard output.
build_deb() {
  local quiet="" dir
  if [ "$1" = -q ]; then quiet=1; shift; fi
  dir=$1; shift
  cmake --preset pkg -B "$dir" "$@" >/dev/null || return 1
  if [ -n "$quiet" ]; then
    cmake --build "$dir" -j"$(nproc)" --target agent >/dev/null || return 1
  else
    cmake --build "$dir" -j"$(nproc)" --target agent >&2 || return 1
  fi
  pack_deb "$dir"
}

# deb_in_tree SUITE CACHE: the package built by build_deb in a Debian SUITE
# tree (CACHE/SUITE-build, with the build's packages, made once), copied
# into CACHE/SUITE-deb/ in place of any there before; prints its path. The
# package carries the time SOURCE_DATE_EPOCH, which must be set.
deb_in_tree() {
  local suite=$1 cache=$2 tree=$2/$1-build
  build_tree "$suite" "$cache" >&2 || return 1
  copy_checkout "$tree/root/vandrel"
  in_tree "$tree" env SOURCE_DATE_EPOCH="$SOURCE_DATE_EPOCH" /bin/bash -c \
      'cd /root/vandrel && . scripts/lib.sh && build_deb build-pkg >/dev/null' || return 1
  mkdir -p "$cache/$suite-deb"; rm -f "$cache/$suite-deb"/*.deb
  cp "$tree"/root/vandrel/build-pkg/vandrel-agent_*.deb "$cache/$suite-deb/" || return 1
  ls "$cache/$suite-deb"/vandrel-agent_*.deb
}

# build_tree SUITE CACHE: the Debian SUITE tree that packages are built and
# checked in, CACHE/SUITE-build, with the build's packages (made once).
build_tree() {
  debian_tree "$1" "$2/$1-build" "$2/$1-build.log" "${build_tools[@]}" "${package_tools[@]}" "${build_libs[@]}"
}

# check_package DEB [TREE]: lintian of the release DEB is for, on this
# machine or, given a Debian TREE of that release (build_tree), there, finds
# no error, no warning and no hardening tag; and the agent in DEB is
# hardened as Debian builds its own programs, by what hardening-check looks
# for (readelf reads any architecture's program). Prints lintian's output and
# a line for each check; fails the script on the first that does not hold.
check_package() {
  local deb=$1 tree=${2:-} out unpacked bin dynsyms dynamic headers rc=0
  out=$(mktemp)
  if [ -z "$tree" ]; then
    lintian --fail-on error,warning --display-info "$deb" >"$out" 2>&1 || rc=$?
  else
    cp "$deb" "$tree/root/"
    in_tree "$tree" lintian --fail-on error,warning --display-info "/root/${deb##*/}" >"$out" 2>&1 || rc=$?
    rm -f "$tree/root/${deb##*/}"
  fi
  cat "$out"
  if grep -q 'hardening-' "$out"; then rc=hardening; fi
  rm -f "$out"
  [ "$rc" = 0 ] || fail "lintian ${tree:+in ${tree##*/} }on ${deb##*/}: $([ "$rc" = hardening ] &&
    echo "missing hardening" || echo "an error or warning")"
  pass "lintian ${tree:+in ${tree##*/} }on ${deb##*/}: no error or warning, no hardening tag"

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
