#!/usr/bin/env bash
# Runs threadlist over a folder of small saved pages, as users do, with
# xargs: one run after another, and two at a time (-P 2) into the same
# out.txt. Prints the medians side by side and checks that the report of
# the parallel runs holds one section per page.
#
# usage: bench/many_pages.sh [--quick] [BUILD_DIR]   (default: build/bench)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
quick=0
if [ "${1:-}" = "--quick" ]; then quick=1; shift; fi
build=${1:-$root/build/bench}
if [ ! -x "$build/threadlist" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$build" -j "$(nproc)" >/dev/null
fi
tool=$(cd "$build" && pwd)/threadlist
if [ $quick = 1 ]; then pages=200 runs=2; else pages=10000 runs=5; fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir pages
python3 "$here/make_page.py" pages/page 8K --seed 9 --count "$pages"
python3 "$here/page_cache.py" pages/*.htm
echo "$pages pages of $(du -h pages/page-00000.htm | cut -f1)B each, $(nproc) cores"
hyperfine --style none -w 1 -r "$runs" --export-json many.json --prepare "rm -f out.txt" \
  -n "one after another" "find pages -name '*.htm' -print0 | xargs -0 -n 1 $tool > /dev/null" \
  -n "xargs -P 2" "find pages -name '*.htm' -print0 | xargs -0 -P 2 -n 1 $tool > /dev/null" >/dev/null 2>&1
python3 "$here/page_cache.py" --check pages
python3 - many.json <<'PY'
import json, statistics, sys
m = {r["command"]: statistics.median(r["times"]) for r in json.load(open(sys.argv[1]))["results"]}
seq, par = m["one after another"], m["xargs -P 2"]
print(f"  one after another {seq * 1000:8.0f} ms")
print(f"  xargs -P 2        {par * 1000:8.0f} ms   ({seq / par:.2f} times as fast)")
PY
sections=$(grep -c 'File: pages/page-' out.txt)
echo "  sections in out.txt after the last run: $sections (pages: $pages)"
[ "$sections" = "$pages" ]
