#!/usr/bin/env bash
# What the files survive when the machine stops: an ext4 image on a loop device, conversions and
# a batch run on it, then the file system shut down as a power cut would (nothing more reaches
# the disk, not even the journal), and mounted again. Checks what the documentation promises:
# - a sequence the batch counted as converted has every file complete and its marker, though the
#   batch ran elsewhere and read its inputs from another file system, and one sequence's
#   directory is a file system of its own: the flush must be aimed at the directories it wrote,
#   on each of their file systems;
# - a flush that fails (the file system shut down while the batch is stopped just before it)
#   leaves the sequence listed as not converted, and without a marker;
# - after a plain run, each final name holds the complete new file, the file it held before, or
#   the beginning of the new file (empty included), or is absent if it was new; never anything
#   else. Hidden temporary files may be left.
# Needs root and a loop device; exits 77 (skipped) with the reason otherwise.
#   crash_test.sh DRALVEX_BINARY BATCH_BINARY GENERATOR FS_SHUTDOWN STOP_AT_CALL_LIBRARY
set -euo pipefail
binary=$1 batch=$2 generator=$3 shutdown=$4 stopper=$5
# shellcheck source=tests/script_support.sh
source "$(dirname "$0")/script_support.sh"

need_root "mount a file system image"
need_tools "" losetup mkfs.ext4 mount umount

make_work_dir
mnt=$work/mnt
cleanup() {
  if mountpoint -q "$mnt/batch/s2" 2>/dev/null; then umount "$mnt/batch/s2"; fi
  if mountpoint -q "$mnt" 2>/dev/null; then umount "$mnt"; fi
}
mkdir "$mnt"
truncate -s 256M "$work/fs.img"
mkfs.ext4 -q "$work/fs.img"
mount -o loop "$work/fs.img" "$mnt" 2>"$work/mount.err" ||
  skip "cannot mount an ext4 image on a loop device: $(cat "$work/mount.err")"

# Inputs and the reference files, made on the ordinary file system.
ref=$work/ref
mkdir "$ref"
"$generator" "$ref" 256 256 24 16 >/dev/null
(cd "$ref" && mkdir new && cd new &&
  "$binary" ../sequence.his ../dark.img ../direct.img >/dev/null)
# "Old" files: the same frames corrected with the calibration images swapped.
(cd "$ref" && mkdir old && cd old &&
  "$binary" ../sequence.his ../direct.img ../dark.img >/dev/null)

cd "$mnt"
cp "$ref"/*.img "$ref"/sequence.his .
mkdir fresh rerun
cp "$ref"/old/a*.tif rerun/
# The batch's sequences and calibration images, and its working directory, are off the image.
mkdir "$work/seqs"
for s in s1 s2 s3 s4; do cp "$ref/sequence.his" "$work/seqs/$s.his"; done
sync  # what was there before the runs is on the disk

(cd fresh && "$binary" ../sequence.his ../dark.img ../direct.img >/dev/null)
(cd rerun && "$binary" ../sequence.his ../dark.img ../direct.img >/dev/null)
# s2's directory is a file system of its own, cut alone below: each file system is flushed for
# the directories on it.
truncate -s 64M "$work/fs2.img"
mkfs.ext4 -q "$work/fs2.img"
mkdir -p "$mnt/batch/s2"
mount -o loop "$work/fs2.img" "$mnt/batch/s2"
sync
commands_on_path "$binary" "$batch"
(cd "$work" && dralvex-batch -o "$mnt/batch" ref/dark.img ref/direct.img seqs/s1.his seqs/s2.his \
  seqs/s3.his >"$work/batch.out" 2>&1) || { cat "$work/batch.out"; echo "batch failed"; exit 1; }
cat "$work/batch.out"
cd /
"$shutdown" "$mnt/batch/s2"
umount "$mnt/batch/s2"
"$shutdown" "$mnt"
umount "$mnt"
mount -o loop "$work/fs.img" "$mnt"
mount -o loop "$work/fs2.img" "$mnt/batch/s2"

grep -q -x 'dralvex-batch: 3 of 3 sequences converted' "$work/batch.out" || fail "not all counted"
for s in s1 s2 s3; do
  for f in "$ref"/new/a*.tif; do
    cmp -s "$f" "$mnt/batch/$s/${f##*/}" || fail "batch/$s/${f##*/} is not complete"
  done
  [ -s "$mnt/batch/$s/dralvex-batch.done" ] || fail "batch/$s has no marker"
done
umount "$mnt/batch/s2"
# A plain run's names: complete new, old, a beginning of the new one, or (if new) absent.
declare -A seen=()
for dir in fresh rerun; do
  for f in "$ref"/new/a*.tif; do
    name=${f##*/} got=$mnt/$dir/${f##*/}
    if [ ! -e "$got" ]; then
      [ "$dir" = fresh ] || fail "$dir/$name vanished"
      kind=absent
    elif cmp -s "$f" "$got"; then
      kind=new
    elif [ "$dir" = rerun ] && cmp -s "$ref/old/$name" "$got"; then
      kind=old
    elif [ "$(stat -c %s "$got")" -lt "$(stat -c %s "$f")" ] &&
      cmp -s -n "$(stat -c %s "$got")" "$f" "$got"; then
      kind=beginning
    else
      fail "$dir/$name holds something else"
      kind=other
    fi
    seen[$dir $kind]=$((${seen[$dir $kind]:-0} + 1))
  done
  for other in "$mnt/$dir"/* "$mnt/$dir"/.*; do
    case ${other##*/} in
      . | .. | a*.tif) ;;
      .a*.tif.*.tmp) seen[$dir hidden]=$((${seen[$dir hidden]:-0} + 1)) ;;
      *) [ -e "$other" ] && fail "unexpected file $other" ;;
    esac
  done
done
for key in "${!seen[@]}"; do echo "after the cut, $key: ${seen[$key]}"; done | sort

# A flush that fails: the batch stopped just before it (the preload library), the file system
# shut down, the batch let go.
status=0
(cd "$work" && DRALVEX_TEST_STOP_AT_FLUSH=1 DRALVEX_TEST_STOP_PROGRAM=dralvex-batch \
  LD_PRELOAD=$stopper ASAN_OPTIONS="${ASAN_OPTIONS-}:verify_asan_link_order=0" \
  exec dralvex-batch -o "$mnt/batch" ref/dark.img ref/direct.img seqs/s4.his \
  >"$work/failed.out" 2>"$work/failed.err") &
pid=$!
deadline=$((SECONDS + 300))
until [ "$(cut -d ' ' -f 3 "/proc/$pid/stat" 2>/dev/null)" = T ]; do
  [ -e "/proc/$pid" ] && [ "$SECONDS" -lt "$deadline" ] ||
    { fail "the batch did not stop before its flush"; break; }
  sleep 0.01
done
"$shutdown" "$mnt"
kill -CONT "$pid"
wait "$pid" || status=$?
cat "$work/failed.out" "$work/failed.err"
[ "$status" = 1 ] || fail "a failed flush ended the batch with $status"
grep -q -x 'FAILED: seqs/s4.his: its files cannot be flushed to disk: Input/output error' \
  "$work/failed.err" || fail "the failed flush is not listed"
grep -q -x 'dralvex-batch: 0 of 1 sequences converted' "$work/failed.out" || fail "s4 counted"
umount "$mnt"
mount -o loop "$work/fs.img" "$mnt"
[ ! -e "$mnt/batch/s4/dralvex-batch.done" ] || fail "s4 marked converted"
umount "$mnt"
verdict "crash test"
