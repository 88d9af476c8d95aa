#!/usr/bin/env bash
# Lays out the C++ sources (every tracked *.cpp and *.h) as .clang-format
# says, with clang-format-19, which scripts/setup.sh installs (another major
# version lays some lines out otherwise).
# Usage: bash scripts/format.sh           formats the files in place
#        bash scripts/format.sh --check   changes nothing; names each file that
#                                         is not laid out so, with its first
#                                         such line, and fails if there is one
set -euo pipefail
cd "$(dirname "$0")/.."
clang_format=clang-format-19
command -v "$clang_format" >/dev/null ||
  { echo "format: needs $clang_format (bash scripts/setup.sh installs it)" >&2; exit 2; }
mapfile -t sources < <(git ls-files '*.cpp' '*.h')
case ${1:-} in
  "")
    "$clang_format" -i "${sources[@]}"
    echo "format: ${#sources[@]} files laid out; git diff --stat shows what changed"
    ;;
  --check)
    out=$("$clang_format" --dry-run -Werror --ferror-limit=1 "${sources[@]}" 2>&1) && exit 0
    grep -A2 -- '-Wclang-format-violations' <<<"$out" | grep -v '^--$' >&2 || echo "$out" >&2
    echo "format: $(grep -c -- '-Wclang-format-violations' <<<"$out") of ${#sources[@]} files are not laid out" \
      "as .clang-format says: bash scripts/format.sh lays them out" >&2
    exit 1
    ;;
  *) echo "usage: bash scripts/format.sh [--check]" >&2; exit 2 ;;
esac
