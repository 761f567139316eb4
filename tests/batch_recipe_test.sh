#!/usr/bin/env bash
# Runs the batch conversion command exactly as the README shows it, on copies of the shipped
# example with awkward names and one broken copy among them: every good sequence must be
# converted, the broken one listed with its status, and the exit status must say so.
#   batch_recipe_test.sh README DRALVEX_BINARY BATCH_BINARY EXAMPLES_DIR
set -euo pipefail
readme=$1 binary=$2 batch=$3 examples=$4
# shellcheck source=tests/script_support.sh
source "$(dirname "$0")/script_support.sh"

recipe=$(readme_block "$readme" "<!-- batch recipe, run by tests/batch_recipe_test.sh -->")
[ -n "$recipe" ] || { echo "no batch recipe found in $readme"; exit 1; }
echo "recipe: $recipe"

make_work_dir
commands_on_path "$binary" "$batch"
cd "$work"
good=("run 1.his" "it's \"2\".his" "3 \$(touch pwned).his")
example_sequences "$examples" "${good[@]}"

status=0
bash -c "$recipe" >stdout 2>stderr || status=$?
cat stdout stderr
[ "$status" -ne 0 ] || fail "a broken sequence must make the batch fail"
[ ! -e pwned ] || fail "a sequence name was run as a command"
for name in "${good[@]}"; do
  dir=${name%.his}
  count=$(find "$dir" -name 'a*.tif' | wc -l)
  [ "$count" -eq 4 ] || fail "$name: $count files instead of 4"
done
[ "$(find broken -name 'a*.tif' | wc -l)" -eq 2 ] || fail "broken.his: not its two good frames"
grep -q -x -F "$broken_listed" stderr || fail "broken.his is not listed with its reason"
[ "$(grep -c FAILED stderr)" -eq 1 ] || fail "only broken.his may be listed"
for name in "${good[@]}"; do
  grep -q -x -F "dralvex-batch: $name: 4 frames converted in *" <(sed 's/ converted in .*$/ converted in */' stdout) ||
    fail "$name: no line of its own"
done
[ "$(tail -n 1 stdout)" = 'dralvex-batch: 3 of 4 sequences converted' ] || fail "not the count line"

# The campaign recipe: names found under /data (here a directory of the work directory), a line
# end in one of them, given as a NUL-ended list on standard input.
campaign=$(readme_block "$readme" "<!-- campaign recipe, run by tests/batch_recipe_test.sh")
[ -n "$campaign" ] || fail "no campaign recipe found in $readme"
echo "campaign recipe: $campaign"
mkdir -p "$work/campaign/data/day 2"
cd "$work/campaign"
cp ../dark.img ../direct.img .
listed=("run 1.his" "day 2/it's \"2\".his" $'new\nline.his')
for name in "${listed[@]}"; do cp "$examples/sample16_sequence.his" "data/$name"; done
status=0
bash -c "${campaign//\/data/$work/campaign/data}" >stdout 2>stderr || status=$?
cat stdout stderr
[ "$status" -eq 0 ] || fail "the campaign recipe ended with $status"
for name in "${listed[@]}"; do
  dir=${name##*/}
  dir=${dir%.his}
  [ "$(find "$dir" -name 'a*.tif' -printf x | wc -c)" -eq 4 ] || fail "$name: not its 4 frames"
  [ -e "$dir/dralvex-batch.done" ] || fail "$name: no marker"
done
[ "$(tail -n 1 stdout)" = 'dralvex-batch: 3 of 3 sequences converted' ] || fail "not the campaign's count line"

# The same campaign on a terminal of 80 columns (script's pseudo-terminal), converted afresh: its
# status line names the running sequences by base name, never by the folders find gives.
mkdir "$work/campaign80"
cd "$work/campaign80"
cp ../dark.img ../direct.img .
TERM=xterm script -q -e -c "stty cols 80 rows 24; ${campaign//\/data/$work/campaign/data}" \
  typescript >/dev/null 2>&1 </dev/null || fail "the campaign recipe on a terminal failed"
# Which two run first is find's order; at least one drawing names them, before any rate.
grep -aEq 'dralvex-batch: [0-2] of 3 converted \| (new\\nline|run 1|it.s "2")\.his [0-9]' typescript ||
  fail "the status line at 80 columns names no running sequence by its base name: $(cat -A typescript)"
! grep -aqF "$work/campaign/data" <(tr '\r' '\n' <typescript | grep -a '^dralvex-batch: [0-9]* of 3 converted') ||
  fail "the status line names a sequence by its folders"
verdict "batch recipe"
