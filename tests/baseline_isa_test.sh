#!/usr/bin/env bash
# The command must run on any x86-64 machine: outside the vector kernels (entered only after a
# CPU check) our code may hold no VEX or EVEX instruction. Catches an inline function or template
# shared with an AVX file, whose AVX copy the linker could keep for baseline callers. The plain
# AVX2 kernels, taken also on CPUs without FMA3, may hold no fused multiply-add either.
#   baseline_isa_test.sh BINARY ARCHIVE...
# Function templates show their return type before the name (void correction::avx512::...).
# Only functions defined in the project's own ARCHIVEs are checked: a statically linked binary
# also holds the C library's and the codecs' vector variants, which they pick at run time.
set -euo pipefail
binary=$1
shift
ours=$(mktemp)
listing=$(mktemp)
trap 'rm -f "$ours" "$ours.nm" "$listing"' EXIT
nm -C --defined-only "$@" >"$ours.nm"
awk '$2 ~ /^[TtWw]$/ { $1 = ""; $2 = ""; sub(/^  /, ""); print }' "$ours.nm" | sort -u >"$ours"
rm -f "$ours.nm"
[ -s "$ours" ] || { echo "no functions found in $*"; exit 1; }
# A disassembly that fails or comes out empty must fail the test, not pass it.
objdump -d --no-show-raw-insn -C "$binary" >"$listing"
grep -q -F '<main>:' "$listing" || { echo "no disassembly of main in $binary"; exit 1; }
offenders=$(awk '/^[0-9a-f]+ <.*>:$/ { fn = substr($0, index($0, "<") + 1); sub(/>:$/, "", fn) }
                 $2 ~ /^v[a-z]/ { print fn }' "$listing" |
  sort -u | grep -v -E '(^|^[a-z ]+ )correction::avx(2|2_fma|512)::' | grep -F -x -f "$ours" || true)
if [ -n "$offenders" ]; then
  echo "AVX instructions outside the vector kernels:"
  echo "$offenders"
  exit 1
fi
fused=$(awk '/^[0-9a-f]+ <.*>:$/ { fn = substr($0, index($0, "<") + 1); sub(/>:$/, "", fn) }
             $2 ~ /^vfn?m(add|sub)/ && fn ~ /(^|[a-z ]+ )correction::avx2::/ { print fn }' "$listing" |
  sort -u)
if [ -n "$fused" ]; then
  echo "fused multiply-adds in the plain AVX2 kernels:"
  echo "$fused"
  exit 1
fi
# A build with the scalar path only has no AVX2 kernel to look at; any other must show it.
if grep -q 'correction::avx2::normalize16_div' "$ours"; then
  grep -q 'correction::avx2::normalize16_div' "$listing" ||
    { echo "the plain AVX2 kernel is not in the disassembly"; exit 1; }
fi
echo "no AVX instruction outside the vector kernels in $(wc -l <"$ours") functions of our own," \
  "no fused multiply-add in the plain AVX2 kernels"
