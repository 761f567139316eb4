#!/usr/bin/env bash
# Runs the batch conversion command exactly as the README shows it, on copies of the shipped
# example with awkward names and one broken copy among them: every good sequence must be
# converted, the broken one listed with its status, and the exit status must say so.
#   batch_recipe_test.sh README DRALVEX_BINARY BATCH_BINARY EXAMPLES_DIR
set -euo pipefail
readme=$1 binary=$2 batch=$3 examples=$4

# The indented command line right after the marker comment.
recipe=$(awk '/<!-- batch recipe, run by tests\/batch_recipe_test.sh -->/ { found = 1; next }
              found && /^    [^ ]/ { sub(/^    /, ""); print; exit }' "$readme")
[ -n "$recipe" ] || { echo "no batch recipe found in $readme"; exit 1; }
echo "recipe: $recipe"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
ln -s "$binary" "$work/bin/dralvex"
ln -s "$batch" "$work/bin/dralvex-batch"
cd "$work"
cp "$examples/sample16_dark.img" dark.img
cp "$examples/sample16_direct.img" direct.img
good=("run 1.his" "it's \"2\".his" "3 \$(touch pwned).his")
for name in "${good[@]}"; do cp "$examples/sample16_sequence.his" "$name"; done
head -c 50000 "$examples/sample16_sequence.his" >broken.his

status=0
PATH="$work/bin:$PATH" bash -c "$recipe" >stdout 2>stderr || status=$?
cat stdout stderr
[ "$status" -ne 0 ] || { echo "a broken sequence must make the batch fail"; exit 1; }
[ ! -e pwned ] || { echo "a sequence name was run as a command"; exit 1; }
for name in "${good[@]}"; do
  dir=${name%.his}
  count=$(find "$dir" -name 'a*.tif' | wc -l)
  [ "$count" -eq 4 ] || { echo "$name: $count files instead of 4"; exit 1; }
done
[ "$(find broken -name 'a*.tif' | wc -l)" -eq 2 ] || { echo "broken.his: not its two good frames"; exit 1; }
grep -q -x 'FAILED (exit status 255): broken.his: something wrong -- return value is -14' stderr
[ "$(grep -c FAILED stderr)" -eq 1 ] || { echo "only broken.his may be listed"; exit 1; }
grep -q -x 'dralvex-batch: 3 of 4 sequences converted' stdout
echo "batch recipe: 3 sequences converted, the broken one listed"
