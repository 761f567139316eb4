#!/usr/bin/env bash
# dralvex-batch in the cases where a batch can go wrong: every sequence that was not converted
# must be listed with its reason, the count must say so and the exit status must not be 0.
#   batch_test.sh DRALVEX_BINARY BATCH_SCRIPT EXAMPLES_DIR
set -euo pipefail
binary=$1 batch=$2 examples=$3

work=$(mktemp -d)
trap 'chmod -R u+w "$work" 2>/dev/null; rm -rf "$work"' EXIT
mkdir "$work/bin"
# dralvex as the batch finds it on the PATH; a sequence whose name asks for it is killed by a
# signal, itself or together with the shell that runs it (as the OOM killer may). A SIGKILL sent
# to another process is fatal to it before kill returns: nothing needs to wait for it.
cat >"$work/bin/dralvex" <<EOF
#!/usr/bin/env bash
case \${1##*/} in
  kill-self*) kill -KILL \$\$ ;;
  kill-runner*) kill -KILL \$PPID; exit 1 ;;
esac
exec "$binary" "\$@"
EOF
chmod +x "$work/bin/dralvex"
ln -s "$batch" "$work/bin/dralvex-batch"
export PATH="$work/bin:$PATH"
cp "$examples/sample16_dark.img" "$work/dark.img"
cp "$examples/sample16_direct.img" "$work/direct.img"
good() { cp "$examples/sample16_sequence.his" "$1"; }
broken() { head -c 50000 "$examples/sample16_sequence.his" >"$1"; }

failures=0
fail() {
  echo "  FAIL: $*"
  failures=$((failures + 1))
}
# expect_line FILE LINE: FILE holds LINE as a whole line (names may hold tabs, not newlines).
expect_line() {
  grep -q -F -x -- "$2" "$1" || fail "missing line: $2"
}
# Runs the batch in a fresh directory: case_dir gets the sequences made by the case, then
# run_batch [ENV...] -- ARGS leaves stdout, stderr and status there.
new_case() {
  echo "== $1"
  dir=$work/case$((++cases))
  mkdir "$dir"
  cd "$dir"
}
run_batch() {
  local env=()
  while [ "$1" != -- ]; do env+=("$1"); shift; done
  shift
  status=0
  env "${env[@]}" dralvex-batch "$@" >stdout 2>stderr || status=$?
  cat stdout stderr | sed 's/^/    /'
}
# converted NAME: the directory holds the example's 4 frames, byte for byte a plain run's.
reference=$work/reference
mkdir "$reference"
(cd "$reference" && good seq.his && "$binary" seq.his ../dark.img ../direct.img >/dev/null)
converted() {
  local f
  for f in a1.tif a2.tif a3.tif a4.tif; do
    cmp -s "$reference/$f" "$1/$f" || { fail "$1/$f is not the plain run's file"; return; }
  done
}
D=$work/dark.img
I=$work/direct.img
cases=0

new_case "records cannot be written: nothing is run, nothing is counted as converted"
good good.his
broken short.his
run_batch TMPDIR=/nonexistent -- "$D" "$I" good.his short.his
[ "$status" = 2 ] || fail "status $status instead of 2"
expect_line stderr "dralvex-batch: cannot create a directory for the records in /nonexistent; nothing converted"
[ ! -s stdout ] || fail "a count was printed"

new_case "two broken sequences at once, a name with a tab and one with a newline: each listed as it is"
tab=$'\tleading tab.his' newline=$'new\nline.his'
broken "$tab"
broken "$newline"
good good.his
run_batch -- -j 2 "$D" "$I" "$tab" "$newline" good.his
[ "$status" = 1 ] || fail "status $status instead of 1"
expect_line stderr "FAILED (exit status 255): $tab: something wrong -- return value is -14"
grep -q -F -x -- "FAILED (exit status 255): new" stderr || fail "newline name not listed"
expect_line stderr "line.his: something wrong -- return value is -14"
expect_line stdout "dralvex-batch: 1 of 3 sequences converted"
converted good
[ -d "${tab%.his}" ] || fail "no directory for the name with a tab"

new_case "a conversion killed by a signal, and the shell running another one killed"
good a.his
good kill-self.his
good kill-runner.his
good z-after.his
run_batch -- -j 1 "$D" "$I" a.his kill-self.his kill-runner.his z-after.his
[ "$status" = 1 ] || fail "status $status instead of 1"
converted a
expect_line stderr "FAILED (killed by signal 9): kill-self.his: "
expect_line stderr "FAILED: kill-runner.his: its conversion did not end normally (killed?), or its record could not be written"
expect_line stderr "FAILED: z-after.his: never started"
grep -q -F "FAILED: the batch engine (xargs) ended with status" stderr || fail "engine end not said"
expect_line stdout "dralvex-batch: 1 of 4 sequences converted"

new_case "output directory cannot be made: that sequence fails, the others go on"
good blocked.his
good free.his
echo not a directory >blocked
run_batch -- "$D" "$I" blocked.his free.his
[ "$status" = 1 ] || fail "status $status instead of 1"
grep -q -F -- "FAILED: blocked.his: cannot create the directory ./blocked: " stderr ||
  fail "directory failure not listed"
converted free
expect_line stdout "dralvex-batch: 1 of 2 sequences converted"

new_case "sequences on a read-only directory go into the current directory, or into -o DIR"
mkdir share
good share/one.his
good "share/two words.his"
chmod a-w share
run_batch -- "$D" "$I" share/one.his "share/two words.his"
[ "$status" = 0 ] || fail "status $status instead of 0"
converted one
converted "two words"
[ "$(ls share)" = "$(printf 'one.his\ntwo words.his')" ] || fail "something was written into share"
run_batch -- -o "out dir/sub" "$D" "$I" share/one.his
[ "$status" = 0 ] || fail "status $status instead of 0 with -o"
converted "out dir/sub/one"
expect_line stdout "dralvex-batch: 1 of 1 sequences converted"

new_case "two sequences of one base name are refused before anything runs"
mkdir a b
good a/x.his
good b/x.his
run_batch -- "$D" "$I" a/x.his b/x.his
[ "$status" = 2 ] || fail "status $status instead of 2"
expect_line stderr "dralvex-batch: b/x.his and a/x.his would both be converted into ./x; nothing converted"
[ ! -e x ] || fail "something was converted"

echo "$cases cases, $failures failures"
[ "$failures" -eq 0 ]
