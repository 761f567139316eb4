#!/usr/bin/env bash
# Streams as the README and the manual page describe them: a sequence still being written,
# converted as it grows through the README's `tail -f` line, each frame as it lands, dralvex
# ending after the last announced frame and tail with it, the files byte for byte those of the
# finished file; and a stream with more frames than announced, read up to them and no further,
# without a note, its producer ending of SIGPIPE (141 under pipefail).
#   growing_sequence_test.sh README DRALVEX EXAMPLES_DIR
set -euo pipefail
# shellcheck source=tests/script_support.sh
. "$(dirname "$0")/script_support.sh"
readme=$1
dralvex=$2
examples=$3
need_tools "coreutils" tail
make_work_dir
commands_on_path "$dralvex" /bin/false
cd "$work"
finished=$examples/sample16_sequence.his
mkdir expected
(cd expected && dralvex "$finished" "$examples/sample16_dark.img" "$examples/sample16_direct.img" \
  >/dev/null)
frames=$(ls expected | wc -l)
size=$(stat -c %s "$finished")
frame=$((size / frames))
[ $((frame * frames)) = "$size" ] || { echo "the example's frames differ in size" >&2; exit 1; }

# Waits until COMMAND succeeds, for SECONDS at most; a failure of the test after that.
#   wait_for SECONDS WHAT COMMAND...
wait_for() {
  local deadline=$((SECONDS + $1)) what=$2
  shift 2
  until "$@"; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      fail "$what: not within $deadline s"
      return 1
    fi
    sleep 0.05
  done
}

line=$(readme_block "$readme" "A sequence still being written converts as it grows")
[ -n "$line" ] || { echo "no tail -f line in the README" >&2; exit 1; }
mkdir grow
cp "$examples/sample16_dark.img" grow/dark.img
cp "$examples/sample16_direct.img" grow/direct.img
: >grow/run.his
(cd grow && bash -c "$line" >../grow.out 2>../grow.err; echo $? >../grow.status) &
grow_pid=$!
# A pipeline still running when the test ends (it failed) goes with it.
kill_tree() {
  local child
  for child in $(pgrep -P "$1"); do kill_tree "$child"; done
  kill "$1" 2>/dev/null || true
}
cleanup() {
  kill_tree "$grow_pid"
}
for ((k = 0; k < frames; k++)); do
  # The frame that was written last is converted before the next one lands.
  dd if="$finished" iflag=skip_bytes,count_bytes skip=$((k * frame)) count="$frame" status=none \
    >>grow/run.his
  wait_for 60 "frame $((k + 1)) converted as it landed" test -e "grow/a$((k + 1)).tif" || break
  [ "$k" -eq $((frames - 1)) ] || [ ! -e "grow/a$((k + 2)).tif" ] || fail "frame $((k + 2)) before it landed"
done
if wait_for 60 "dralvex and tail ended after the last announced frame" test -s grow.status; then
  [ "$(cat grow.status)" = 0 ] || fail "the tail -f line ended with $(cat grow.status)"
  [ ! -s grow.err ] || fail "the tail -f line wrote on standard error: $(cat grow.err)"
  for f in expected/*; do cmp -s "$f" "grow/${f##*/}" || fail "grow/${f##*/} differs"; done
  [ "$(ls grow/*.tif | wc -l)" = "$frames" ] || fail "not $frames files from the growing sequence"
fi

# Twice the example through a pipe: the first header announces its frames, the rest follow.
mkdir more
status=0
(cd more && set -o pipefail && env --default-signal=PIPE cat "$finished" "$finished" |
  dralvex /dev/stdin "$examples/sample16_dark.img" "$examples/sample16_direct.img" \
    >../more.out 2>../more.err) || status=$?
[ "$status" = 141 ] || fail "a stream with more frames than announced: pipefail status $status, not 141"
[ ! -s more.err ] || fail "a stream got a note on standard error: $(cat more.err)"
for f in expected/*; do cmp -s "$f" "more/${f##*/}" || fail "more/${f##*/} differs"; done
[ "$(ls more/*.tif | wc -l)" = "$frames" ] || fail "not the $frames announced frames from the stream"
verdict "streams as the README says"
