#!/usr/bin/env bash
# The Windows programs under Wine against the Linux command, one check a run (a CTest test each,
# label windows): dralvex.exe on the shipped examples, error cases and a non-ASCII path (files,
# console bytes and exit status the same as the Linux command's); the README's batch line under
# Wine's cmd; the batch's status line and Ctrl-C on Wine's console. Wine is DRALVEX_WINE (else
# Debian's wine64), in WINEPREFIX when set (scripts/windows sets one up), else in a prefix of the
# test's own.
#   windows_checks.sh CHECK NATIVE_DRALVEX DRALVEX_EXE DRALVEX_BATCH_EXE EXAMPLES README
# CHECK: as-linux:CASE (CASE one of sample16 sample12 usage missing-sequence short-sequence
# existing-names non-ascii-path), readme-batch, console-status, console-ctrl-c.
set -euo pipefail
# shellcheck source=tests/script_support.sh
. "$(dirname "$0")/script_support.sh"
check=$1
native=$2
exe=$3
batch_exe=$4
ex=$5
readme=$6
wine=${DRALVEX_WINE:-/usr/lib/wine/wine64}
need_tools "wine64" "$wine"
make_work_dir
export LC_ALL=C.UTF-8
if [ -z "${WINEPREFIX:-}" ]; then
  cleanup() { "$(dirname "$wine")/wineserver" -k 2>/dev/null || true; }
  use_wine_prefix "$wine" "$work/wine"
fi
export WINEDEBUG=-all

# as_linux NAME DIR ARGS...: runs both commands in fresh directories holding what DIR holds and
# compares their files, standard output, standard error and exit status byte for byte.
as_linux() {
  local name=$1 from=$2
  shift 2
  local lin=$work/$name/linux win=$work/$name/windows s_lin=0 s_win=0
  mkdir -p "$lin" "$win"
  cp -a "$from/." "$lin/"
  cp -a "$from/." "$win/"
  (cd "$lin" && "$native" "$@" >../linux.out 2>../linux.err) || s_lin=$?
  (cd "$win" && "$wine" "$exe" "$@" >../windows.out 2>../windows.err) || s_win=$?
  if [ "$s_lin" = "$s_win" ] && cmp -s "$work/$name/linux.out" "$work/$name/windows.out" &&
    cmp -s "$work/$name/linux.err" "$work/$name/windows.err" && diff -r "$lin" "$win" >/dev/null; then
    echo "$name: same files, console bytes and exit status ($s_win)"
  else
    fail "$name: exit status $s_lin on Linux, $s_win under Wine"
    diff "$work/$name/linux.out" "$work/$name/windows.out" || true
    diff "$work/$name/linux.err" "$work/$name/windows.err" || true
    diff -r "$lin" "$win" || true
  fi
}

as_linux_case() {
  local empty=$work/empty
  mkdir -p "$empty"
  case $1 in
    sample16 | sample12)
      as_linux "$1" "$empty" "$ex/${1}_sequence.his" "$ex/${1}_dark.img" "$ex/${1}_direct.img" ;;
    usage) as_linux usage "$empty" "$ex/sample16_sequence.his" ;;
    missing-sequence)
      as_linux missing-sequence "$empty" "$work/none.his" "$ex/sample16_dark.img" \
        "$ex/sample16_direct.img" ;;
    short-sequence)
      head -c 50000 "$ex/sample16_sequence.his" >"$work/short.his"
      as_linux short-sequence "$empty" "$work/short.his" "$ex/sample16_dark.img" \
        "$ex/sample16_direct.img" ;;
    existing-names)
      local old=$work/old
      mkdir "$old" "$old/a2.tif"
      printf 'an earlier file\n' >"$old/a1.tif"
      as_linux existing-names "$old" "$ex/sample16_sequence.his" "$ex/sample16_dark.img" \
        "$ex/sample16_direct.img" ;;
    non-ascii-path)
      local named=$work/"Messung µ-Probe 1"/"Мера 测量"
      mkdir -p "$named"
      cp "$ex"/sample16_* "$named/"
      as_linux non-ascii-path "$empty" "$named/sample16_sequence.his" "$named/sample16_dark.img" \
        "$named/sample16_direct.img" ;;
    *) echo "no case $1" >&2; exit 2 ;;
  esac
}

# The README's batch line for many sequences, word for word, under Wine's cmd, with the programs
# beside the sequences in a folder whose name holds a %: the good ones converted as on Linux, the
# broken one listed, the status 1.
readme_batch() {
  local recipe loop=$work/"Messung 100%" expected=$work/expected status=0 dir
  recipe=$(readme_block "$readme" '<!-- windows recipe, run by tests/windows_checks.sh -->')
  [ -n "$recipe" ] || { fail "no Windows recipe in $readme"; return; }
  mkdir -p "$loop" "$expected"
  (cd "$expected" && "$native" "$ex/sample16_sequence.his" "$ex/sample16_dark.img" \
    "$ex/sample16_direct.img" >/dev/null)
  cp "$exe" "$loop/dralvex.exe"
  cp "$batch_exe" "$loop/dralvex-batch.exe"
  (cd "$loop" && example_sequences "$ex" "run 1.his" run2.his two.hisx)
  (cd "$loop" && "$wine" cmd /c "$recipe" >"$work/recipe.out" 2>"$work/recipe.err") || status=$?
  for dir in "run 1" run2; do
    if same_frames "$expected" "$loop/$dir" >/dev/null; then
      echo "README batch line under Wine's cmd: $dir converted as on Linux"
    else
      fail "README batch line under Wine's cmd: $dir"
    fi
  done
  if [ "$status" = 1 ] && [ ! -e "$loop/two.hisx.out" ] &&
    grep -qxF "$broken_listed" "$work/recipe.err" &&
    grep -qx 'dralvex-batch: 2 of 3 sequences converted' "$work/recipe.out"; then
    echo "README batch line under Wine's cmd: broken.his listed, two.hisx not taken, status 1"
  else
    fail "README batch line under Wine's cmd: status $status"
    cat "$work/recipe.out" "$work/recipe.err"
  fi
}

# The batch on a console: Wine gives a program whose output is a terminal a console, and the
# batch's status line shows there, then gives way to the count. Wine draws the console with
# escape sequences (a blank as "erase, one column right"), taken out here.
console_status() {
  local console=$work/console shown n
  mkdir "$console"
  cp "$exe" "$batch_exe" "$ex/sample16_dark.img" "$ex/sample16_direct.img" "$console/"
  for n in 1 2; do cp "$ex/sample16_sequence.his" "$console/s$n.his"; done
  (cd "$console" && script -q -e -c "$wine dralvex-batch.exe -j 1 sample16_dark.img \
    sample16_direct.img s1.his s2.his" typescript >/dev/null 2>&1) || true
  shown=$(sed -e 's/\x1b\[K\x1b\[1C/ /g' -e 's/\x1b\[[0-9;?]*[A-Za-z]//g' "$console/typescript" |
    tr -d '\r')
  if grep -qF 'dralvex-batch: 0 of 2 converted | s1.his ' <<<"$shown" &&
    grep -qF 'dralvex-batch: 1 of 2 converted | s2.his ' <<<"$shown" &&
    grep -qF 'dralvex-batch: 2 of 2 sequences converted' <<<"$shown" &&
    ! grep -qF 'frames converted in' <<<"$shown"; then
    echo "dralvex-batch.exe on Wine's console: the status line, then the count"
  else
    fail "dralvex-batch.exe on Wine's console"
    cat -A "$console/typescript"
  fi
}

# Ctrl-C on Wine's console, read as a terminal shows it (tmux, 200 columns): b.his is a FIFO whose
# frames never come, so its conversion is running when Ctrl-C is typed. The screen must then hold
# the batch's own lines alone, the status line gone: b.his stopped, c.his never started, the count.
# Each wait has a deadline that fails the check. Wine does not tell a console program that its
# terminal changed size, so a resize is not tried here.
console_ctrl_c() {
  need_tools "tmux" tmux
  local stop=$work/stop n b_writer status_file=$work/stop.status pane_command stop_status=none
  mkdir "$stop"
  cp "$exe" "$batch_exe" "$ex/sample16_dark.img" "$ex/sample16_direct.img" "$stop/"
  for n in a c; do cp "$ex/sample16_sequence.his" "$stop/$n.his"; done
  mkfifo "$stop/b.his"
  exec {b_writer}<>"$stop/b.his" # a writer that sends nothing: the conversion waits for frames
  # tmux may see the end of the terminal's output before the program's exit, and then never
  # gives the exit status (tmux 3.3a), so the pane's shell writes it to a file once the program
  # has ended; its trap takes the Ctrl-C without ignoring it for the program, and the shell waits.
  tmux=(tmux -L "dralvex-windows-$$" -f /dev/null)
  cleanup() {
    "${tmux[@]}" kill-server 2>/dev/null || true
    [ "$WINEPREFIX" != "$work/wine" ] || "$(dirname "$wine")/wineserver" -k 2>/dev/null || true
  }
  printf -v pane_command 'trap : INT; %q %s; echo $? >%q' "$wine" \
    "dralvex-batch.exe -j 1 sample16_dark.img sample16_direct.img a.his b.his c.his" "$status_file"
  "${tmux[@]}" start-server \; set-option -g remain-on-exit on \; \
    new-session -d -s stop -x 200 -y 24 -c "$stop" "$pane_command"
  # b.his running, and the batch a second old (its rate shown): its conversion is past its first
  # moments, in which a Ctrl-C may end it with 0 under Wine (why is not known).
  if until_shown 120 b_running; then
    "${tmux[@]}" send-keys -t stop C-c
    until_shown 120 pane_ended && stop_status=$(cat "$status_file")
  fi
  local screen b_line
  screen=$(pane | grep -v '^Pane is dead' | sed -e 's/ *$//' | sed -e :a -e '/^\n*$/{$d;N;ba' -e '}')
  exec {b_writer}>&-
  local expected_rest=$'FAILED: c.his: never started\ndralvex-batch: 1 of 3 sequences converted'
  # Ended as Ctrl-C ends a Windows program: 0xC000013A, of which a POSIX parent sees 0x3A. b.his's
  # conversion ends as Ctrl-C ends it, or, should the Ctrl-C reach it in its first moments all
  # the same, with 0 as Wine may end it then (seen when the Ctrl-C came as soon as b.his
  # started): the batch then lists it by its log, which names none of its frames, and never
  # counts it converted.
  b_line=$(head -n 1 <<<"$screen")
  if [ "$stop_status" = 58 ] && [ "$(wc -l <<<"$screen")" = 3 ] &&
    { [[ "$b_line" == "FAILED (killed by signal 2): b.his: "* ]] ||
      [[ "$b_line" == "FAILED: b.his: ./b/dralvex.log names 0 frames written of none announced, though its conversion ended with 0; "* ]]; } &&
    [ "$(tail -n 2 <<<"$screen")" = "$expected_rest" ] && [ -e "$stop/a/a1.tif" ] &&
    [ ! -e "$stop/c" ]; then
    echo "dralvex-batch.exe on Wine's console: Ctrl-C leaves only the batch's own lines"
  else
    fail "dralvex-batch.exe on Wine's console after Ctrl-C: status $stop_status, screen:"
    printf '%s\n' "$screen"
  fi
}
# until_shown SECONDS TEST: waits until TEST (a command) succeeds; false at the deadline.
until_shown() {
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.1
  done
}
# The pane's rows and the history above them: all that the batch printed there.
pane() { "${tmux[@]}" capture-pane -p -J -S - -t stop; }
b_running() { pane | grep -Eq '^dralvex-batch: 1 of 3 converted \| b\.his 0 \| .*frames/s'; }
# Ended: the status written, and the pane dead (its terminal closed: all it printed is shown).
pane_ended() {
  [ -s "$work/stop.status" ] &&
    [ "$("${tmux[@]}" display-message -p -t stop '#{pane_dead}')" = 1 ]
}

case $check in
  as-linux:*) as_linux_case "${check#as-linux:}" ;;
  readme-batch) readme_batch ;;
  console-status) console_status ;;
  console-ctrl-c) console_ctrl_c ;;
  *) echo "no check $check" >&2; exit 2 ;;
esac
verdict "$check"
