#!/usr/bin/env bash
# The command must run on any x86-64 machine: outside the vector kernels (entered only after a
# CPU check) our code may hold no VEX or EVEX instruction. Catches an inline function or template
# shared with an AVX file, whose AVX copy the linker could keep for baseline callers.
#   baseline_isa_test.sh BINARY ARCHIVE...
# Only functions defined in the project's own ARCHIVEs are checked: a statically linked binary
# also holds the C library's and the codecs' vector variants, which they pick at run time.
set -euo pipefail
binary=$1
shift
ours=$(mktemp)
trap 'rm -f "$ours"' EXIT
nm -C --defined-only "$@" 2>/dev/null | awk '$2 ~ /^[TtWw]$/ { $1 = ""; $2 = ""; sub(/^  /, ""); print }' |
  sort -u >"$ours"
[ -s "$ours" ] || { echo "no functions found in $*"; exit 1; }
offenders=$(objdump -d --no-show-raw-insn -C "$binary" |
  awk '/^[0-9a-f]+ <.*>:$/ { fn = substr($0, index($0, "<") + 1); sub(/>:$/, "", fn) }
       $2 ~ /^v[a-z]/ { print fn }' |
  sort -u | grep -v -E '^correction::avx(2|512)::' | grep -F -x -f "$ours" || true)
if [ -n "$offenders" ]; then
  echo "AVX instructions outside the vector kernels:"
  echo "$offenders"
  exit 1
fi
echo "no AVX instruction outside the vector kernels in $(wc -l <"$ours") functions of our own"
