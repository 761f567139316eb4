#!/usr/bin/env bash
# The command must run on any x86-64 machine: outside the vector kernels (entered only after a
# CPU check) it may hold no VEX or EVEX instruction. Catches an inline function or template
# shared with an AVX file, whose AVX copy the linker could keep for baseline callers.
set -euo pipefail
binary=$1
offenders=$(objdump -d --no-show-raw-insn -C "$binary" |
  awk '/^[0-9a-f]+ <.*>:$/ { fn = $0 } $2 ~ /^v[a-z]/ { print fn }' |
  grep -v -E 'correction::avx(2|512)::' | sort -u || true)
if [ -n "$offenders" ]; then
  echo "AVX instructions outside the vector kernels:"
  echo "$offenders"
  exit 1
fi
echo "no AVX instruction outside the vector kernels"
