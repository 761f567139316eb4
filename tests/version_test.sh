#!/usr/bin/env bash
# Release versions sort as their commits were made: a scratch repository with snapshots of the
# coming version (among tags of an older version, a candidate and another form), its tagged
# release, snapshots after it before and after CMakeLists.txt's version is raised, and a merged
# branch; each version checked against the next with Debian's rule (dpkg --compare-versions) and
# with sort -V.
#   version_test.sh SCRIPTS_VERSION
set -euo pipefail
# shellcheck source=tests/script_support.sh
. "$(dirname "$0")/script_support.sh"
version_script=$1
need_tools "dpkg" dpkg git
make_work_dir
cd "$work"
git init -q repo
cd repo
git config user.email test@example.org
git config user.name test
commit() {
  echo "$1" >"$1.txt"
  git add -A
  git commit -q -m "$1"
}
set_version() {
  echo "project(dralvex VERSION $1 LANGUAGES CXX)" >CMakeLists.txt
}
made=()
snapshot() {
  made+=("$(bash "$version_script")")
}
set_version 1.0.0
commit one; snapshot
# Tags that are no release of this version change nothing: an older version's, a candidate's,
# one of another form.
git tag v0.9.0
commit two; snapshot
git tag v1.0.0-rc1
git tag v1.0
commit three; snapshot
git tag v1.0.0
snapshot
commit four; snapshot
commit five; snapshot
set_version 1.1.0
commit "raised"; snapshot
git checkout -q -b side
commit "on a branch"
git checkout -q -
commit six
git merge -q --no-edit side
snapshot
git tag v1.1.0
snapshot

echo "versions, as made: ${made[*]}"
[ "${made[3]}" = 1.0.0 ] || fail "the tagged commit's version is ${made[3]}, not 1.0.0"
[ "${made[8]}" = 1.1.0 ] || fail "the tagged commit's version is ${made[8]}, not 1.1.0"
case ${made[0]} in 1.0.0~1.g*) ;; *) fail "the first snapshot is ${made[0]}" ;; esac
case ${made[2]} in 1.0.0~3.g*) ;; *) fail "the snapshot after other tags is ${made[2]}" ;; esac
case ${made[4]} in 1.0.0+1.g*) ;; *) fail "the first snapshot after the release is ${made[4]}" ;; esac
for ((k = 0; k + 1 < ${#made[@]}; k++)); do
  dpkg --compare-versions "${made[k]}" lt "${made[k + 1]}" ||
    fail "dpkg: ${made[k]} does not sort below ${made[k + 1]}"
done
[ "$(printf '%s\n' "${made[@]}" | sort -V)" = "$(printf '%s\n' "${made[@]}")" ] ||
  fail "sort -V puts them in another order"
verdict "versions in the order made"
