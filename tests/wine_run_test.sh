#!/usr/bin/env bash
# cmake/wine-run, which runs the Windows unit tests under Wine, runs a program once more only when
# Wine ended it with a failure before it printed anything: a stand-in for wine64 in each way it
# can end.
#   wine_run_test.sh WINE_RUN
set -euo pipefail
# shellcheck source=tests/script_support.sh
. "$(dirname "$0")/script_support.sh"
wine_run=$1
make_work_dir
fake=$work/fake-wine
cat >"$fake" <<'FAKE'
#!/usr/bin/env bash
calls=$(($(cat "$0.calls" 2>/dev/null || echo 0) + 1))
echo "$calls" >"$0.calls"
case $1 in
  silent-once) [ "$calls" -gt 1 ] || exit 5; echo "ran $2" ;;
  silent-always) exit 5 ;;
  fails-printing) echo "[ RUN      ] x"; exit 1 ;;
esac
FAKE
chmod +x "$fake"
#   wine_run_case MODE STATUS CALLS OUTPUT
wine_run_case() {
  local mode=$1 want_status=$2 want_calls=$3 want_out=$4 status=0
  rm -f "$fake.calls"
  DRALVEX_WINE=$fake "$wine_run" "$mode" "an argument" >"$work/wr.out" 2>"$work/wr.err" || status=$?
  if [ "$status" != "$want_status" ] || [ "$(cat "$fake.calls")" != "$want_calls" ] ||
    [ "$(cat "$work/wr.out")" != "$want_out" ] ||
    { [ "$want_calls" = 2 ] && ! grep -q "running it once more" "$work/wr.err"; }; then
    fail "$mode: status $status after $(cat "$fake.calls") calls, output: $(cat "$work/wr.out" "$work/wr.err")"
  else
    echo "$mode: status $status after $want_calls calls"
  fi
}
wine_run_case silent-once 0 2 "ran an argument"
wine_run_case silent-always 5 2 ""
wine_run_case fails-printing 1 1 "[ RUN      ] x"
verdict "cmake/wine-run against a stand-in for Wine"
