#!/usr/bin/env bash
# A campaign on the drives camera data travels on: ext4 and exFAT images on loop devices, the
# batch run on them, the drive detached and attached again on another device, mounted at another
# point, and (exFAT) another day's sequence of the same name, size and times. The batch must know
# its files by their bytes where the numbers changed or prove nothing: nothing converted again,
# and never another day's sequence counted as converted or written over a conversion.
# Needs root, loop devices, /dev/fuse and exfat-fuse with exfatprogs (the kernel may have no exFAT
# driver); exits 77 (skipped) with the reason otherwise.
#   drives_test.sh BATCH_BINARY DRALVEX_BINARY EXAMPLES_DIR
set -euo pipefail
batch=$1 binary=$2 examples=$3
# shellcheck source=tests/script_support.sh
source "$(dirname "$0")/script_support.sh"

need_root "attach and mount file system images"
need_tools "util-linux, e2fsprogs, exfatprogs, exfat-fuse" losetup mkfs.ext4 mkfs.exfat \
  mount.exfat-fuse mount umount
[ -e /dev/fuse ] || skip "no /dev/fuse, which exfat-fuse needs"

make_work_dir
devices=()
cleanup() {
  local m d
  for m in "$work"/mnt*; do
    if mountpoint -q "$m" 2>/dev/null; then umount "$m" || true; fi
  done
  for d in "${devices[@]}"; do losetup -d "$d" 2>/dev/null || true; done
}
commands_on_path "$binary" "$batch"
same_bytes='dralvex-batch: files with other numbers or times than when converted, the same bytes (a drive mounted again, files copied, restored or touched): converted before'

# attach IMAGE: the loop device it is attached to, kept in `device`.
attach() {
  device=$(losetup -f --show "$1") || skip "cannot attach a loop device"
  devices+=("$device")
}
# mount_drive KIND DEVICE POINT
mount_drive() {
  mkdir -p "$3"
  case $1 in
    ext4) mount "$2" "$3" 2>"$work/mount.err" || skip "cannot mount ext4: $(cat "$work/mount.err")" ;;
    exfat) mount.exfat-fuse "$2" "$3" >/dev/null 2>"$work/mount.err" ||
      skip "cannot mount exFAT through FUSE: $(cat "$work/mount.err")" ;;
  esac
}
# detach DEVICE: unmounted and detached.
detach() {
  local m
  for m in "$work"/mnt*; do
    if mountpoint -q "$m" 2>/dev/null; then umount "$m"; fi
  done
  losetup -d "$1"
}
# run_batch DIR ARGS...: the batch run in DIR, its standard output in $work/out, status in $status.
run_batch() {
  local dir=$1
  shift
  status=0
  (cd "$dir" && dralvex-batch "$@" >"$work/out" 2>"$work/err") || status=$?
}
# expect_report WHAT STATUS LINE...: the batch's lines and status as they must be, but for the
# line of each sequence converted.
expect_report() {
  local what=$1 want_status=$2
  shift 2
  [ "$status" = "$want_status" ] ||
    fail "$what: exit status $status, not $want_status ($(cat "$work/err"))"
  diff <(printf '%s\n' "$@") <(grep -v ': [0-9]* frames converted in ' "$work/out") >/dev/null ||
    fail "$what: the batch said: $(cat "$work/out" "$work/err")"
}
# A conversion's frames as they are: their bytes, and the time put on the first once it was
# converted, which a conversion done again (a new file renamed into place) does not keep.
frames_of() {
  (cd "$1" && stat -c %Y a1.tif && cat a*.tif | md5sum)
}

for kind in ext4 exfat; do
  echo "== $kind"
  img=$work/$kind.img
  truncate -s 64M "$img"
  case $kind in
    ext4) mkfs.ext4 -q "$img" ;;
    exfat) mkfs.exfat "$img" >/dev/null ;;
  esac
  attach "$img"
  drive=$device
  mount_drive "$kind" "$drive" "$work/mnt"
  mkdir "$work/mnt/day1" "$work/mnt/day2"
  (cd "$work/mnt/day1" && example_sequences "$examples" run1.his run2.his && rm broken.his)
  (cd "$work/mnt" && mv day1/dark.img day1/direct.img .)
  args=(-o out dark.img direct.img day1/run1.his day1/run2.his)
  run_batch "$work/mnt" "${args[@]}"
  expect_report "$kind: the first batch" 0 'dralvex-batch: 2 of 2 sequences converted'
  touch -d '2001-02-03 04:05:06' "$work/mnt/out/run1/a1.tif"
  before=$(frames_of "$work/mnt/out/run1")

  # Row 1: detached and attached again on another device (one held busy in between), the same
  # command again.
  detach "$drive"
  truncate -s 1M "$work/busy-$kind.img"
  attach "$work/busy-$kind.img"
  attach "$img"
  drive=$device
  mount_drive "$kind" "$drive" "$work/mnt"
  run_batch "$work/mnt" "${args[@]}"
  # exFAT's numbers are made up at each mount: the bytes are compared whether or not they moved.
  if [ "$kind" = ext4 ] || grep -qxF "$same_bytes" "$work/out"; then
    expect_report "$kind: attached again on another device" 0 "$same_bytes" \
      'dralvex-batch: 2 converted before from the same inputs, not again' \
      'dralvex-batch: 2 of 2 sequences converted'
  else
    expect_report "$kind: attached again on another device" 0 \
      'dralvex-batch: 2 converted before from the same inputs, not again' \
      'dralvex-batch: 2 of 2 sequences converted'
  fi
  [ "$(frames_of "$work/mnt/out/run1")" = "$before" ] || fail "$kind: run1 converted again"

  # Row 2: the same drive at another mount point.
  umount "$work/mnt"
  mount_drive "$kind" "$drive" "$work/mnt2"
  run_batch "$work/mnt2" "${args[@]}"
  grep -qxF 'dralvex-batch: 2 converted before from the same inputs, not again' "$work/out" ||
    fail "$kind: at another mount point: $(cat "$work/out" "$work/err")"
  [ "$status" = 0 ] || fail "$kind: at another mount point: exit status $status"
  [ "$(frames_of "$work/mnt2/out/run1")" = "$before" ] || fail "$kind: run1 converted again"

  # Row 3: another day's run1.his, the same size and times, other bytes (a header byte no reader
  # interprets), with the same -o after the drive was mounted again.
  cp "$work/mnt2/day1/run1.his" "$work/day2.his"
  printf '\x55' | dd of="$work/day2.his" bs=1 seek=40 conv=notrunc status=none
  cp "$work/day2.his" "$work/mnt2/day2/run1.his"
  touch -r "$work/mnt2/day1/run1.his" "$work/mnt2/day2/run1.his"
  umount "$work/mnt2"
  mount_drive "$kind" "$drive" "$work/mnt"
  run_batch "$work/mnt" -o out dark.img direct.img day2/run1.his
  expect_report "$kind: another day's run1.his" 1 'dralvex-batch: 0 of 1 sequences converted'
  grep -qF "out/run1 holds the conversion of $work/mnt2/day1/run1.his, another sequence" \
    "$work/err" || fail "$kind: day 2 not listed as another sequence's: $(cat "$work/err")"
  [ "$(frames_of "$work/mnt/out/run1")" = "$before" ] || fail "$kind: day 1's conversion touched"

  # Row 6: A/Run1.his and B/run1.his into one -o: two directories on ext4; on exFAT, which takes
  # names of another case as one, refused before anything is converted.
  mkdir "$work/mnt/A" "$work/mnt/B"
  cp "$work/mnt/day1/run1.his" "$work/mnt/A/Run1.his"
  cp "$work/mnt/day1/run2.his" "$work/mnt/B/run1.his"
  run_batch "$work/mnt" -o cases dark.img direct.img A/Run1.his B/run1.his
  if [ "$kind" = ext4 ]; then
    expect_report "$kind: Run1.his and run1.his" 0 'dralvex-batch: 2 of 2 sequences converted'
  else
    [ "$status" = 2 ] || fail "$kind: Run1.his and run1.his: exit status $status, not 2"
    grep -qF 'B/run1.his and A/Run1.his would both be converted into cases/run1; nothing converted' \
      "$work/err" ||
      fail "$kind: Run1.his and run1.his: $(cat "$work/out" "$work/err")"
    [ ! -e "$work/mnt/cases" ] || fail "$kind: Run1.his and run1.his: something was converted"
  fi
  detach "$drive"
done
verdict "drives"
