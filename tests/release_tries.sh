#!/usr/bin/env bash
# The release files tried as their users get them (a CTest test each, label dist), in the folder
# DRALVEX_DIST names (scripts/release sets it to the files it made), on the examples and the
# README of DRALVEX_DIST_SOURCE (else SOURCE_DIR); every program's files compared byte for byte
# with those of the package's dralvex, run from its extracted files. Run as root (chroot, mounts).
#   release_tries.sh TRY SOURCE_DIR
# TRY: static-x86_64, static-aarch64, windows-zip, debian-package.
set -euo pipefail
# shellcheck source=tests/script_support.sh
. "$(dirname "$0")/script_support.sh"
try=$1
source_dir=${DRALVEX_DIST_SOURCE:-$2}
[ -n "${DRALVEX_DIST:-}" ] || skip "no release files to try (DRALVEX_DIST; scripts/release sets it)"
need_root "run the release's programs in a chroot"
dist=$DRALVEX_DIST
ex=$source_dir/examples
deb=$(cd "$dist" && ls dralvex_*_amd64.deb)
release=${deb#dralvex_}
release=${release%_amd64.deb}
make_work_dir
export LC_ALL=C.UTF-8

# The package's dralvex, from its extracted files, on both examples: $work/expected/16 and /12.
expected=$work/expected
dpkg-deb -x "$dist/$deb" "$work/package"
for bits in 16 12; do
  mkdir -p "$expected/$bits"
  (cd "$expected/$bits" && "$work/package/usr/bin/dralvex" "$ex/sample${bits}_sequence.his" \
    "$ex/sample${bits}_dark.img" "$ex/sample${bits}_direct.img" >/dev/null)
done

# The README's batch line (the one tests/windows_checks.sh runs under Windows' cmd too).
readme_recipe() {
  readme_block "$source_dir/README.md" '<!-- windows recipe, run by tests/windows_checks.sh -->'
}

# The tarball of ARCH, unpacked as a user unpacks it; prints the program folder.
unpacked() {
  mkdir -p "$work/unpacked"
  tar -xzf "$dist/dralvex-$release-linux-$1.tar.gz" -C "$work/unpacked"
  echo "$work/unpacked/dralvex-$release-linux-$1"
}

# The static x86-64 programs in a chroot holding only them, the inputs and /dev/null, and their
# version as --version and the marker say it.
static_x86_64() {
  local x86 cage=$work/chroot
  x86=$(unpacked x86_64)
  mkdir -p "$cage/dev" "$cage/in" "$cage/out16" "$cage/out12"
  mknod -m 666 "$cage/dev/null" c 1 3
  cp "$x86/dralvex" "$x86/dralvex-batch" "$cage/"
  cp "$ex"/sample16_* "$ex"/sample12_* "$cage/in/"
  # The command writes into the directory it starts in, which chroot makes /: the 16-bit
  # example's frames land in /, the 12-bit one's through the batch in /out12/sample12_sequence.
  chroot "$cage" /dralvex /in/sample16_sequence.his /in/sample16_dark.img /in/sample16_direct.img \
    >/dev/null || fail "the static dralvex failed in the chroot"
  env -i PATH=/ "$(command -v chroot)" "$cage" /dralvex-batch -o /out12 /in/sample12_dark.img \
    /in/sample12_direct.img /in/sample12_sequence.his >/dev/null ||
    fail "the static dralvex-batch failed in the chroot"
  mv "$cage"/a*.tif "$cage/out16/"
  diff -r "$expected/16" "$cage/out16" || fail "the static dralvex's files are not the package's"
  same_frames "$expected/12" "$cage/out12/sample12_sequence" ||
    fail "the static batch's files are not the package's"
  echo "static x86-64 dralvex and dralvex-batch in a chroot: the package's files, byte for byte"
  # The programs carry the version their files are named by: --version and the marker say it.
  [ "$(env -i PATH=/ "$(command -v chroot)" "$cage" /dralvex-batch --version)" = \
    "dralvex-batch $release" ] || fail "dralvex-batch --version is not $release"
  [ "$(head -n 1 "$cage/out12/sample12_sequence/dralvex-batch.done")" = "dralvex-batch $release" ] ||
    fail "the batch's marker does not name version $release"
  echo "static x86-64 dralvex-batch: --version and its marker name $release"
}

# The static aarch64 programs under qemu: dralvex on the 16-bit example, and the batch on the
# README's batch line, its conversions the aarch64 dralvex, through commands of those names on
# PATH (the kernel here runs no foreign program).
static_aarch64() {
  local arm bin=$work/arm-bin batch=$work/arm-batch run
  need_tools "qemu-user-static" qemu-aarch64-static
  arm=$(unpacked aarch64)
  mkdir "$work/arm"
  (cd "$work/arm" && qemu-aarch64-static "$arm/dralvex" "$ex/sample16_sequence.his" \
    "$ex/sample16_dark.img" "$ex/sample16_direct.img" >/dev/null) ||
    fail "the aarch64 dralvex failed"
  diff -r "$expected/16" "$work/arm" || fail "the aarch64 dralvex's files are not the package's"
  echo "static aarch64 dralvex under qemu: the package's files, byte for byte"
  mkdir -p "$bin" "$batch"
  printf '#!/bin/sh\nexec qemu-aarch64-static %s "$@"\n' "$arm/dralvex" >"$bin/dralvex"
  printf '#!/bin/sh\nexec qemu-aarch64-static %s "$@"\n' "$arm/dralvex-batch" >"$bin/dralvex-batch"
  chmod +x "$bin/dralvex" "$bin/dralvex-batch"
  (cd "$batch" && example_sequences "$ex" run1.his run2.his && rm broken.his)
  (cd "$batch" && PATH=$bin:$PATH bash -c "$(readme_recipe)" >"$work/arm-batch.out") ||
    fail "the README's batch line failed with the aarch64 programs"
  for run in run1 run2; do
    same_frames "$expected/16" "$batch/$run" || fail "the aarch64 batch's $run is not the package's"
  done
  grep -qx 'dralvex-batch: 2 of 2 sequences converted' "$work/arm-batch.out" ||
    fail "the aarch64 batch's count: $(cat "$work/arm-batch.out")"
  [ "$(head -n 1 "$batch/run1/dralvex-batch.done")" = "dralvex-batch $release" ] ||
    fail "the aarch64 batch's marker does not name version $release"
  echo "static aarch64 dralvex-batch under qemu, the README's batch line: both sequences, byte for byte"
}

# The DLLs a Windows program may import: those every Windows has (the system's own and msvcrt).
# A program that imports another one, libstdc++-6.dll or libgcc_s_seh-1.dll say, does not start
# where the zip lands.
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
windows_dlls=(kernel32.dll msvcrt.dll shell32.dll advapi32.dll user32.dll ws2_32.dll bcrypt.dll
  ntdll.dll)

# The zip as a Windows user gets it: unzipped, each program importing only Windows' own DLLs, and
# run in a new Wine prefix with no WINEPATH and no other DLL on any path: the examples converted
# byte for byte as the package's Linux command converts them, then the README's Windows batch
# line in the unzipped folder.
windows_zip() {
  local dir=$work/windows app=$work/windows/dralvex-$release-windows-x86_64 program dll bits run
  need_tools "wine64, mingw-w64" "$wine" x86_64-w64-mingw32-objdump unzip
  mkdir -p "$dir"
  (cd "$dir" && unzip -q "$dist/dralvex-$release-windows-x86_64.zip")
  for program in dralvex.exe dralvex-batch.exe; do
    for dll in $(x86_64-w64-mingw32-objdump -p "$app/$program" | sed -n 's/^\tDLL Name: //p'); do
      case " ${windows_dlls[*]} " in
        *" ${dll,,} "*) ;;
        *) fail "$program imports $dll, which Windows does not have: it would not start" ;;
      esac
    done
  done
  echo "the zip's programs import only Windows' own DLLs"
  unset WINEPATH
  cleanup() { "$wineserver" -k 2>/dev/null || true; }
  use_wine_prefix "$wine" "$work/wine"
  for bits in 16 12; do
    mkdir -p "$dir/out$bits"
    (cd "$dir/out$bits" && "$wine" "$app/dralvex.exe" "$ex/sample${bits}_sequence.his" \
      "$ex/sample${bits}_dark.img" "$ex/sample${bits}_direct.img" >/dev/null) ||
      fail "the zip's dralvex.exe failed on the $bits-bit example"
    diff -r "$expected/$bits" "$dir/out$bits" || fail "the zip's $bits-bit files are not the package's"
  done
  echo "the zip's dralvex.exe in a new Wine prefix: the package's files, byte for byte"
  (cd "$app" && example_sequences "$ex" run1.his run2.his && rm broken.his)
  (cd "$app" && "$wine" cmd /c "$(readme_recipe)" >"$dir/recipe.out" 2>&1) ||
    fail "the README's Windows batch line failed: $(cat "$dir/recipe.out")"
  for run in run1 run2; do
    same_frames "$expected/16" "$app/$run" || fail "the zip's batch's $run is not the package's"
  done
  grep -qx 'dralvex-batch: 2 of 2 sequences converted' <(tr -d '\r' <"$dir/recipe.out") ||
    fail "the zip's batch's count: $(cat "$dir/recipe.out")"
  echo "the README's Windows batch line in the unzipped folder: both sequences, byte for byte"
}

# The Debian package as a Debian 12 user gets it: installed by apt-get into a clean root made by
# debootstrap from Debian's archive (kept between runs in $debian_root, made again when missing),
# its programs run on the examples from /usr/bin, its manual page rendered at 80 columns with the
# version and the date of BUILD-INFO readable in the footer, then purged, leaving no file of it.
debian_root=/var/cache/dralvex-release/debian12-root
debian_package() {
  local root=$debian_root inside=/tmp/dralvex-try m status=0 day root_lock
  need_tools "debootstrap" debootstrap
  # One try at a time in the root, whatever release or clone runs it: a second waits.
  mkdir -p "$(dirname "$root")"
  exec {root_lock}>"$(dirname "$root")/lock"
  flock -w 1500 "$root_lock" || { fail "another try held $root for 25 minutes"; return; }
  day=$(tar -xzOf "$dist/dralvex-$release-linux-x86_64.tar.gz" \
    "dralvex-$release-linux-x86_64/BUILD-INFO" | sed -n 's/^date \([0-9-]*\)T.*/\1/p')
  # A run killed outright (its trap never ran) may have left /proc and /dev bound in the root:
  # unbound before anything there is removed.
  for m in "$root/dev" "$root/proc"; do
    if mountpoint -q "$m"; then umount "$m" || umount -l "$m"; fi
  done
  if [ ! -x "$root/usr/bin/man" ]; then
    echo "making a clean Debian 12 root in $root (a few minutes, once per machine)"
    rm -rf "$root"
    mkdir -p "$(dirname "$root")"
    debootstrap --variant=minbase --include=man-db,groff-base bookworm "$root" \
      http://deb.debian.org/debian >"$work/debootstrap.log" 2>&1 ||
      { tail -n 20 "$work/debootstrap.log"; fail "debootstrap failed"; return; }
  fi
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  rm -rf "${root:?}$inside"
  mkdir -p "$root$inside/out16" "$root$inside/out12"
  cp "$dist/$deb" "$ex"/sample16_* "$ex"/sample12_* "$root$inside/"
  # The mounts are undone however the test ends.
  cleanup() {
    local bound
    for bound in "$debian_root/dev" "$debian_root/proc"; do
      if mountpoint -q "$bound"; then umount "$bound" || umount -l "$bound"; fi
    done
  }
  trap 'exit 143' TERM
  trap 'exit 130' INT
  mount --bind /proc "$root/proc"
  mount --bind /dev "$root/dev"
  chroot "$root" /bin/bash -euo pipefail -c "
    cd $inside
    export DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8
    apt-get update -q >install.log 2>&1 && apt-get install -y -q ./$deb >>install.log 2>&1 ||
      { cat install.log; exit 1; }
    (cd out16 && /usr/bin/dralvex ../sample16_sequence.his ../sample16_dark.img ../sample16_direct.img >/dev/null)
    mkdir batch && cp sample12_dark.img sample12_direct.img sample12_sequence.his batch/
    (cd batch && /usr/bin/dralvex-batch sample12_dark.img sample12_direct.img sample12_sequence.his >/dev/null)
    MANWIDTH=80 man dralvex 2>/dev/null | tail -n 1 >footer
    # Every file the package installed (its directories other packages share stay).
    dpkg -L dralvex | while read -r f; do [ -d \"\$f\" ] || echo \"\$f\"; done >installed
    [ -s installed ] || { echo 'dpkg lists no file of dralvex'; exit 1; }
    apt-get purge -y -q dralvex >purge.log 2>&1 || { cat purge.log; exit 1; }
    dpkg -s dralvex >/dev/null 2>&1 && { echo 'dralvex still installed'; exit 1; }
    while read -r f; do [ ! -e \"\$f\" ] || { echo \"\$f left after purge\"; exit 1; }; done <installed
    [ ! -e /usr/share/doc/dralvex ] || { echo '/usr/share/doc/dralvex left after purge'; exit 1; }
  " || status=$?
  cleanup
  [ "$status" = 0 ] || fail "the package in a clean Debian 12 root failed"
  diff -r "$expected/16" "$root$inside/out16" || fail "the package's dralvex's files differ"
  same_frames "$expected/12" "$root$inside/batch/sample12_sequence" ||
    fail "the package's batch's files differ"
  grep -qF "dralvex $release" "$root$inside/footer" && [ -n "$day" ] &&
    grep -qF "$day" "$root$inside/footer" ||
    fail "man dralvex's footer at 80 columns: $(cat "$root$inside/footer"), not $release and $day"
  rm -rf "${root:?}$inside"
  echo "the .deb in a clean Debian 12 root: installed, both programs' files byte for byte," \
    "man's footer readable, purged without a trace"
}

case $try in
  static-x86_64) static_x86_64 ;;
  static-aarch64) static_aarch64 ;;
  windows-zip) windows_zip ;;
  debian-package) debian_package ;;
  *) echo "no try $try" >&2; exit 2 ;;
esac
verdict "$try of $release"
