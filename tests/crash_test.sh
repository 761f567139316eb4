#!/usr/bin/env bash
# What the files survive when the machine stops: an ext4 image on a loop device, conversions and
# a batch run on it, then the file system shut down as a power cut would (nothing more reaches
# the disk, not even the journal), and mounted again. Checks what the documentation promises:
# - a sequence the batch counted as converted has every file complete;
# - after a plain run, each final name holds the complete new file, the file it held before, or
#   the beginning of the new file (empty included), or is absent if it was new; never anything
#   else. Hidden temporary files may be left.
# Needs root and a loop device; exits 77 (skipped) with the reason otherwise.
#   crash_test.sh DRALVEX_BINARY BATCH_BINARY GENERATOR FS_SHUTDOWN
set -euo pipefail
binary=$1 batch=$2 generator=$3 shutdown=$4

skip() {
  echo "skipped: $*"
  exit 77
}
[ "$(id -u)" = 0 ] || skip "needs root to mount a file system image"
for tool in losetup mkfs.ext4 mount umount; do
  command -v "$tool" >/dev/null || skip "no $tool"
done

work=$(mktemp -d)
mnt=$work/mnt
cleanup() {
  mountpoint -q "$mnt" 2>/dev/null && umount "$mnt"
  rm -rf "$work"
}
trap cleanup EXIT
mkdir "$mnt" "$work/bin"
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
for s in s1 s2 s3; do cp sequence.his "$s.his"; done
sync  # what was there before the runs is on the disk

(cd fresh && "$binary" ../sequence.his ../dark.img ../direct.img >/dev/null)
(cd rerun && "$binary" ../sequence.his ../dark.img ../direct.img >/dev/null)
ln -s "$batch" "$work/bin/dralvex-batch"
ln -s "$binary" "$work/bin/dralvex"
mkdir batch
PATH="$work/bin:$PATH" dralvex-batch -o batch dark.img direct.img s1.his s2.his \
  s3.his >"$work/batch.out" 2>&1 || { cat "$work/batch.out"; echo "batch failed"; exit 1; }
cat "$work/batch.out"
cd /
"$shutdown" "$mnt"
umount "$mnt"
mount -o loop "$work/fs.img" "$mnt"

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
for s in s1 s2 s3; do
  for f in "$ref"/new/a*.tif; do
    cmp -s "$f" "$mnt/batch/$s/${f##*/}" || fail "batch/$s/${f##*/} is not complete"
  done
done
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
umount "$mnt"
echo "crash test: $failures failures"
[ "$failures" -eq 0 ]
