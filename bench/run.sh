#!/usr/bin/env bash
# Measures threadlist beside grep -c -F, wc -l and cat on the same pages,
# a batch of runs beside a static no-op, and peak memory. Prints ratios of
# medians measured side by side in one run; nothing here asserts a time.
#
# usage: bench/run.sh [--quick] [BUILD_DIR]
#   --quick    small pages and few runs: a smoke test, not a measurement
#   BUILD_DIR  a build holding the threadlist binary (default: build/bench,
#              configured and built here as Release)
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

if [ $quick = 1 ]; then
  big=8M long=4M runs=3 batch=20
else
  big=512M long=256M runs=11 batch=500
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
echo "pages in $work (generating)"
python3 "$here/make_page.py" big.htm "$big" --seed 1
python3 "$here/make_page.py" long.htm "$long" --seed 2 --long-lines 60000
python3 "$here/make_page.py" small.htm 100K --seed 3
printf 'int main(void) { return 0; }\n' > noop.c
cc -O2 -static -o noop noop.c
cat big.htm long.htm > /dev/null  # into the page cache
marker='<a href="showthread.php?t='

# Each command's output goes into a pipe: grep takes /dev/null as a sign
# that it may stop at its first match.
compare() {  # compare NAME PAGE
  local name=$1 page=$2
  echo
  echo "== $name: $(du -h "$page" | cut -f1) =="
  if command -v hyperfine >/dev/null; then
    hyperfine -N --style basic -w 1 -r "$runs" --export-json "$name.json" \
      --prepare "rm -f out.txt" \
      -n threadlist "$tool $page" \
      -n "threadlist, echo to /dev/null" "sh -c '$tool $page > /dev/null'" \
      -n grep "grep -c -F '$marker' $page" \
      -n wc "wc -l $page" \
      -n cat "cat $page" \
      --output pipe >/dev/null 2>&1
    python3 - "$name.json" <<'EOF'
import json, statistics, sys
results = json.load(open(sys.argv[1]))["results"]
median = {r["command"]: statistics.median(r["times"]) for r in results}
for name, m in median.items():
    print(f"  {name:31s} median {m * 1000:8.1f} ms")
for tool in ("threadlist", "threadlist, echo to /dev/null"):
    print(f"  {tool} / grep = {median[tool] / median['grep']:.2f}   / wc -l = {median[tool] / median['wc']:.2f}"
          f"   / cat = {median[tool] / median['cat']:.2f}")
EOF
  else
    for cmd in "$tool $page" "grep -c -F '$marker' $page" "wc -l $page" "cat $page"; do
      rm -f out.txt
      /usr/bin/time -f "  %e s  $cmd" bash -c "$cmd | cat > /dev/null"
    done
  fi
}

compare listing "$work/big.htm"
compare long-lines "$work/long.htm"

echo
echo "== batch: $batch runs on a 100 KB page =="
if command -v hyperfine >/dev/null; then
  hyperfine --style basic -w 1 -r "$runs" --export-json batch.json --prepare "rm -f out.txt" \
    -n threadlist "for i in \$(seq $batch); do $tool small.htm > /dev/null; done" \
    -n noop "for i in \$(seq $batch); do ./noop small.htm > /dev/null; done" >/dev/null 2>&1
  python3 - batch.json <<'EOF'
import json, statistics, sys
results = json.load(open(sys.argv[1]))["results"]
median = {r["command"]: statistics.median(r["times"]) for r in results}
print(f"  threadlist {median['threadlist'] * 1000:.1f} ms, static no-op {median['noop'] * 1000:.1f} ms, "
      f"ratio {median['threadlist'] / median['noop']:.2f}")
EOF
fi

echo
echo "== peak resident memory =="
for page in small.htm big.htm long.htm; do
  rm -f out.txt
  kb=$(/usr/bin/time -v "$tool" "$page" 2>&1 >/dev/null | awk '/Maximum resident set size/ { print $NF }')
  echo "  $page: $kb KiB"
done
