#!/usr/bin/env bash
# Streaming and download speed of two commits side by side in one run: builds ostrane-cli of each
# (Release, each in a git worktree of its own in a temporary folder) and runs bench/stream_table.sh
# once with the old build as every row's reference, so both meet the same servers, file and load,
# interleaved round by round. Prints each row's rate for both, the ratio new/old (above 1 = the new
# commit faster), how far the rounds spread (the noise), and each stream's largest resident memory.
#
#   bench/compare_commits.sh [NEW [OLD]] [-- SIZE_MIB]       (root, like stream_table.sh)
#   bench/compare_commits.sh --lists [NEW [OLD]] [-- COUNT...]
#
# With --lists the table is bench/list_table.sh's instead: the listings of folders of COUNT files
# (default 10000 and 100000), each row the new build against the old (the providers' rows only
# where the old commit has bench/list_bench).
#
# NEW defaults to HEAD, the change; OLD to the commit the change started from, where HEAD's history
# meets main's (main itself for a branch rebased onto main). A row slower than OLD by more than the
# noise of its rounds is a regression. OSTRANE_BENCH_ROUNDS (default 3 here), OSTRANE_BENCH_ROWS and
# OSTRANE_BENCH_CHUNK pass through to the table; OSTRANE_BENCH_JOBS (default 4) bounds the builds.
set -euo pipefail
shopt -s inherit_errexit
root=$(cd "$(dirname "$0")/.." && pwd)
args=()
size_mib=1024
lists=
counts=()
while [ $# -gt 0 ]; do
  case $1 in
    --lists) lists=yes; shift ;;
    --) shift; if [ -n "$lists" ]; then counts=("$@"); else size_mib=${1:?usage: $0 [NEW [OLD]] [-- SIZE_MIB]}; fi; break ;;
    *) args+=("$1"); shift ;;
  esac
done
new=$(git -C "$root" rev-parse --verify "${args[0]:-HEAD}^{commit}")
if [ -n "${args[1]:-}" ]; then
  old=$(git -C "$root" rev-parse --verify "${args[1]}^{commit}")
else
  old=$(git -C "$root" merge-base "$new" main)
  [ "$old" != "$new" ] || { echo "compare_commits: $new is on main; name the commit to compare with" >&2; exit 1; }
fi
jobs=${OSTRANE_BENCH_JOBS:-4}
export OSTRANE_BENCH_ROUNDS=${OSTRANE_BENCH_ROUNDS:-3}

work=$(mktemp -d /tmp/ostrane-compare-XXXXXX)
cleanup() {
  for side in new old; do
    [ -d "$work/$side" ] && git -C "$root" worktree remove --force "$work/$side" >/dev/null 2>&1
  done
  rm -rf "$work"
}
trap cleanup EXIT

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
# Paths below the temporary folder count as relative, so a commit built before hits the cache
# whatever folder this run made.
export CCACHE_BASEDIR=$work
build() {
  local side=$1 commit=$2
  git -C "$root" worktree add --detach "$work/$side" "$commit" >/dev/null 2>&1
  cmake -S "$work/$side" -B "$work/$side/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSTRANE_BUILD_TESTS=OFF \
    -DOSTRANE_BUILD_FUZZ=OFF ${lists:+-DOSTRANE_BUILD_BENCH=ON} "${launcher[@]}" >"$work/$side.configure.log" 2>&1 ||
    { tail -20 "$work/$side.configure.log" >&2; exit 1; }
  cmake --build "$work/$side/build" -j "$jobs" --target ostrane-cli >"$work/$side.build.log" 2>&1 ||
    { tail -20 "$work/$side.build.log" >&2; exit 1; }
  # An older commit may have no listing program: its provider rows are then left out.
  if [ -n "$lists" ] && [ -f "$work/$side/bench/list_bench.cpp" ]; then
    cmake --build "$work/$side/build" -j "$jobs" --target list_bench >>"$work/$side.build.log" 2>&1 ||
      { tail -20 "$work/$side.build.log" >&2; exit 1; }
  fi
}
build new "$new"
build old "$old"
printf 'new %s  %s\nold %s  %s\n' "$(git -C "$root" log -1 --format='%h %s' "$new")" "" \
  "$(git -C "$root" log -1 --format='%h %s' "$old")" "" | sed 's/  $//'
# The table of this tree, whichever commits it compares: both sides meet the same servers.
if [ -n "$lists" ]; then
  OSTRANE_BENCH_AGAINST=$work/old/build "$root/bench/list_table.sh" "$work/new/build" "${counts[@]}"
else
  OSTRANE_BENCH_AGAINST=$work/old/build "$root/bench/stream_table.sh" "$work/new/build" "$size_mib"
fi
