#!/usr/bin/env bash
# Checks that every C and C++ file of the tree is as clang-format (.clang-format at the
# root, Debian's clang-format) lays it out; prints what differs and fails if anything does.
# Usage: scripts/format-check.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

# Files kept out of the check, as globs from the root ('*' crosses '/'): none today.
FORMAT_PENDING=()

"$root/scripts/install-deps.sh" clang-format

cd "$root"
files=()
while IFS= read -r -d '' file; do
  file="${file#./}"
  pending=0
  for pattern in ${FORMAT_PENDING[@]+"${FORMAT_PENDING[@]}"}; do
    # shellcheck disable=SC2053  # the pattern is a glob
    if [[ "$file" == $pattern ]]; then
      pending=1
      break
    fi
  done
  [ "$pending" -eq 1 ] || files+=("$file")
done < <(find src include tools tests fuzz bench examples -type f \
  \( -name '*.c' -o -name '*.h' -o -name '*.cpp' \) -print0 | sort -z)

clang-format --dry-run --Werror "${files[@]}"
echo "format: ${#files[@]} files as clang-format lays them out (${#FORMAT_PENDING[@]} patterns pending)"
