# shellcheck shell=bash
# Shared by the shell tests (sourced): skipping, a work directory removed at exit, the commands
# under test on PATH, the README's recipes, the example sequences, and counting failures.

# Ends the test as skipped (ctest's SKIP_RETURN_CODE), with the reason.
skip() {
  echo "skipped: $*"
  exit 77
}
# Skips unless run as root, which WHY needs.
#   need_root WHY
need_root() {
  [ "$(id -u)" = 0 ] || skip "needs root to $1"
}
# Skips unless every TOOL is installed; HINT names the packages.
#   need_tools HINT TOOL...
need_tools() {
  local hint=$1 tool
  shift
  for tool; do
    command -v "$tool" >/dev/null || skip "no $tool${hint:+ ($hint)}"
  done
}

# Makes $work, a fresh directory removed at exit after the test's own `cleanup` function, when
# it has one, has run.
make_work_dir() {
  work=$(mktemp -d)
  trap 'if declare -F cleanup >/dev/null; then cleanup; fi; rm -rf "$work"' EXIT
}

# Puts the commands under test first on PATH by their installed names, dralvex and dralvex-batch,
# through links in $work/bin.
#   commands_on_path DRALVEX_BINARY BATCH_BINARY
commands_on_path() {
  mkdir -p "$work/bin"
  ln -s "$1" "$work/bin/dralvex"
  ln -s "$2" "$work/bin/dralvex-batch"
  export PATH="$work/bin:$PATH"
}

# The README's indented block right after the line holding MARKER, without its indentation.
#   readme_block README MARKER
readme_block() {
  awk -v marker="$2" 'index($0, marker) { found = 1; next }
    found && /^    / { sub(/^    /, ""); print; started = 1; next }
    found && started { exit }' "$1"
}

# Sets up and uses a Wine prefix of its own in DIR (WINEPREFIX, exported with a quiet
# WINEDEBUG): its server started apart from the caller's output, which a reader such as ctest
# reads to its end, and Wine's first-run set-up done, so that the programs run next start at once.
# WINE is the wine64 to use; its wineserver beside it.
#   use_wine_prefix WINE DIR
use_wine_prefix() {
  export WINEPREFIX=$2 WINEDEBUG=-all
  mkdir -p "$WINEPREFIX"
  "$(dirname "$1")/wineserver" -p </dev/null >/dev/null 2>&1
  "$1" cmd /c exit >/dev/null 2>&1 || true
}

# Whether directory GOT holds the frames (a*.tif) of directory EXPECTED, the same names and bytes.
#   same_frames EXPECTED GOT
same_frames() {
  local f
  diff <(cd "$1" && ls) <(cd "$2" && ls a*.tif) || return 1
  for f in "$1"/*; do cmp "$f" "$2/${f##*/}" || return 1; done
}

# The shipped 16-bit example in the current directory as dark.img, direct.img, a copy of its
# sequence under each NAME, and broken.his, the sequence cut short in its third frame.
#   example_sequences EXAMPLES_DIR NAME...
example_sequences() {
  local examples=$1 name
  shift
  cp "$examples/sample16_dark.img" dark.img
  cp "$examples/sample16_direct.img" direct.img
  for name; do cp "$examples/sample16_sequence.his" "$name"; done
  head -c 50000 "$examples/sample16_sequence.his" >broken.his
}
# The line that lists broken.his as not converted.
# shellcheck disable=SC2034 # read by the tests that source this
broken_listed='FAILED (exit status 255): broken.his: Error reading at 305 (return value -14)'

# Counts a failure and goes on, so that one run shows every fault; `verdict` ends the test.
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
#   verdict WHAT
verdict() {
  echo "$1: $failures failures"
  [ "$failures" -eq 0 ]
}
