#!/usr/bin/env bash
# Every folder of the programs includes only the folders the table of docs/contributing.md allows
# it: each `#include "FOLDER/..."` of a source or header there is checked against its row.
#   include_edges_test.sh SOURCE_DIR
set -euo pipefail
# shellcheck source=tests/script_support.sh
. "$(dirname "$0")/script_support.sh"
source_dir=$1
table=$(awk '/<!-- folders and what they may include/ { found = 1; next }
  found && /^\| `/ { print; next }
  found && /^$/ && rows { exit }
  found && /^\|/ { rows = 1 }' "$source_dir/docs/contributing.md")
[ -n "$table" ] || { echo "no table of folders in docs/contributing.md"; exit 1; }

# allowed FOLDER: the folders FOLDER's row allows, one a line.
allowed() {
  awk -F'|' -v folder="\`$1/\`" '{ gsub(/ /, "", $2) } $2 == folder { print $3 }' <<<"$table" |
    grep -o '`[a-z_]*/`' | tr -d '`/'
}

checked=0
while read -r folder; do
  [ -d "$source_dir/$folder" ] || { fail "the table names $folder/, which is no folder"; continue; }
  may=$(allowed "$folder")
  while IFS=: read -r file line included; do
    checked=$((checked + 1))
    grep -qx "$included" <<<"$may" ||
      fail "$file:$line includes $included/, which the table does not allow $folder/"
  done < <(cd "$source_dir" && grep -rnoE '^#include "[a-z_]+/' "$folder" --include='*.cpp' \
    --include='*.h' | sed -E 's/#include "([a-z_]+)\/$/\1/')
done < <(awk -F'|' '{ gsub(/[ `\/]/, "", $2); print $2 }' <<<"$table")
# Every folder of the programs has its row.
for folder in common readers correction output driver batch; do
  [ -n "$(allowed "$folder")" ] || fail "the table has no row for $folder/"
done
[ "$checked" -gt 50 ] || fail "only $checked includes read: the table or the sources were not found"
verdict "$checked includes against the table of folders"
