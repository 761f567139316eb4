#!/usr/bin/env bash
# Release versions sort as their commits were made: a scratch repository with snapshots of the
# coming version (among tags of an older version, a candidate and another form), its tagged
# release, snapshots after it before and after CMakeLists.txt's version is raised, and a merged
# branch; each version checked against the next with Debian's rule (dpkg --compare-versions) and
# with sort -V. Given CMake and cmake/version.cmake, it checks instead what version a build
# gives the programs: in a clone, scripts/version's; in a tree without history (as git archive
# makes), the project's followed by ~unknown; the version given to CMake, whatever the tree.
#   version_test.sh SCRIPTS_VERSION [CMAKE VERSION_CMAKE]
set -euo pipefail
# shellcheck source=tests/script_support.sh
. "$(dirname "$0")/script_support.sh"
version_script=$1
cmake=${2:-}
version_cmake=${3:-}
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

if [ -n "$cmake" ]; then
  # The build's version of a source tree, as CMake decides it.
  built() {
    "$cmake" -DSOURCE_DIR="$1" "${@:2}" -P "$version_cmake"
  }
  git checkout -q HEAD~1
  mkdir -p scripts
  cp "$version_script" scripts/version
  from_history=$(bash scripts/version)
  [ "$(built "$PWD")" = "$from_history" ] ||
    fail "a clone's build carries $(built "$PWD"), not scripts/version's $from_history"
  git checkout -q -
  [ "$(built "$PWD")" = 1.1.0 ] || fail "the tagged commit's build carries $(built "$PWD")"
  mkdir ../tree
  git archive HEAD | tar -x -C ../tree
  [ "$(built "$work/tree")" = "1.1.0~unknown" ] ||
    fail "a tree without history carries $(built "$work/tree"), not 1.1.0~unknown"
  [ "$(built "$PWD" -DDRALVEX_VERSION_STRING=1.1.0+3.gabc)" = 1.1.0+3.gabc ] ||
    fail "a clone given a version does not carry it"
  [ "$(built "$work/tree" -DDRALVEX_VERSION_STRING=1.1.0+3.gabc)" = 1.1.0+3.gabc ] ||
    fail "a tree given a version does not carry it"
  verdict "builds carry the version of their tree: $from_history, 1.1.0, 1.1.0~unknown, as given"
  exit 0
fi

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
