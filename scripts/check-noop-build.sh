#!/usr/bin/env bash
# After a complete build (scripts/test.sh: the normal build, the tests, the sanitizer build), a
# second build of each folder given must do nothing: no step may change what another folder's
# steps read, and no test may change a build's inputs. Builds each folder once more and fails when
# that ran any step (the re-check of the globbed source folders, which runs every time, aside),
# listing the steps and ninja's reasons for them.
# Usage: scripts/check-noop-build.sh build [build-asan ...]
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -gt 0 ] || { echo "usage: $0 BUILD_DIR..." >&2; exit 2; }
status=0
for dir in "$@"; do
  if [ ! -f "$dir/build.ninja" ]; then
    echo "$dir: no Ninja build here" >&2
    status=1
    continue
  fi
  # (A dry run cannot tell: it cannot re-check the globs, so it always plans to configure again.)
  if ! out=$(cmake --build "$dir" -- -d explain 2>&1); then
    printf '%s: the second build failed:\n%s\n' "$dir" "$(tail -n 80 <<<"$out")" >&2
    status=1
    continue
  fi
  steps=$(grep -E '^\[[0-9]+/[0-9]+\]' <<<"$out" | grep -v 'Re-checking globbed directories' || true)
  if [ -z "$steps" ] && [ "$(tail -n 1 <<<"$out")" = "ninja: no work to do." ]; then
    echo "$dir: a second build has nothing to do"
  else
    # The reasons, without those of the phony targets that are always "dirty" and run nothing.
    reasons=$(grep '^ninja explain:' <<<"$out" | grep -v -e 'phony edge with no inputs' -e '/all is dirty$' \
      -e '^ninja explain: all is dirty$' -e 'VerifyGlobs.cmake_force is dirty' -e 'cmake.verify_globs is dirty' || true)
    printf '%s: a second build had work to do:\n%s\n%s\n' "$dir" "$(head -n 60 <<<"$steps")" "$(head -n 60 <<<"$reasons")" >&2
    status=1
  fi
done
exit "$status"
