#!/usr/bin/env bash
# Measures the window in which a crash (SIGKILL, power loss) could leave a
# partial section in out.txt: from the moment a run holds the report's
# lock until it closes out.txt, read off strace's timestamps. strace slows
# every system call a little, so the figures are upper bounds.
#
# usage: bench/commit_window.sh [BUILD_DIR]   (default: build/bench)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${1:-$root/build/bench}
if [ ! -x "$build/threadlist" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$build" -j "$(nproc)" >/dev/null
fi
tool=$(cd "$build" && pwd)/threadlist
command -v strace >/dev/null || { echo "needs strace (apt-get install -y strace)"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
python3 "$here/make_page.py" small.htm 100K --seed 3
python3 "$here/make_page.py" medium.htm 16M --seed 4
python3 "$here/make_page.py" big.htm 512M --seed 1
python3 "$here/page_cache.py" small.htm medium.htm big.htm

for page in small.htm medium.htm big.htm; do
  best=""
  for run in 1 2 3 4 5; do
    rm -f out.txt
    strace -ttt -e trace=flock,close -o trace.txt "$tool" "$page" >/dev/null
    window=$(awk '
      /flock\([0-9]+, LOCK_EX\) += 0/ { split($2, a, "[(,]"); fd = a[2]; start = $1 }
      start && $2 ~ "^close\\(" fd "\\)" { printf "%.3f", ($1 - start) * 1000; exit }
    ' trace.txt)
    if [ -z "$best" ] || awk "BEGIN { exit !($window < $best) }"; then best=$window; fi
  done
  printf '  %-11s %8s bytes of section   lock held %8s ms (best of 5)\n' "$page" "$(stat -c %s out.txt)" "$best"
done
python3 "$here/page_cache.py" --check "small.htm medium.htm big.htm"
