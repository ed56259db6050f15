#!/usr/bin/env bash
# Measures threadlist beside the floor and grep on the same pages, a batch
# of runs on a small page beside a static no-op, and peak memory. Prints
# ratios of medians measured side by side in one run; nothing here asserts
# a time.
#
# The floor (bench/floor.c) read()s the page in 64 KiB blocks and runs one
# memchr sweep over each block: nothing that looks at every byte can beat
# it by much. grep is `grep -c -F` on the thread-link marker. Every
# command's standard output is a pipe.
#
# usage: bench/run.sh [--quick] [--kernel NAME] [BUILD_DIR]
#   --quick        small pages and few runs: a smoke test, not a measurement
#   --kernel NAME  build with the scan kernel forced to NAME (avx512, avx2,
#                  sse2, portable), in build/bench-NAME
#   BUILD_DIR      a build holding the threadlist binary (default: build/bench,
#                  configured and built here as Release)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")

quick=0
kernel=""
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1; shift ;;
    --kernel) kernel=$2; shift 2 ;;
    *) break ;;
  esac
done
build=${1:-$root/build/bench${kernel:+-$kernel}}
if [ ! -x "$build/threadlist" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF ${kernel:+-DTHREADLIST_KERNEL=$kernel} >/dev/null
  cmake --build "$build" -j "$(nproc)" >/dev/null
fi
tool=$(cd "$build" && pwd)/threadlist
# The Debian package's build, linked dynamically, for its start-up cost.
packaged=$root/build/bench-packaged
if [ ! -x "$packaged/threadlist" ]; then
  (cd "$root" && cmake --preset package -B "$packaged" >/dev/null && cmake --build "$packaged" -j "$(nproc)" >/dev/null)
fi

if [ $quick = 1 ]; then
  big=8M series=4M runs=3 batch=20
else
  big=512M series=256M runs=11 batch=500
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
echo "pages in $work (generating)"
cc -O2 -o floor "$here/floor.c"
printf 'int main(void) { return 0; }\n' > noop.c
cc -O2 -static -o noop noop.c
python3 "$here/make_page.py" listing.htm "$big" --seed 1
python3 "$here/make_page.py" long.htm "$series" --seed 2 --long-lines 60000
python3 "$here/make_page.py" lines-100.htm "$series" --seed 6
for n in 2000 16000 64000; do
  python3 "$here/make_page.py" "lines-$((n / 1000))k.htm" "$series" --seed 7 --long-lines "$n"
done
python3 "$here/make_page.py" small.htm 100K --seed 3
cat ./*.htm > /dev/null  # into the page cache
marker='<a href="showthread.php?t='

echo "kernel: ${kernel:-chosen at run time}; processor: $(grep -m1 -o 'avx512bw' /proc/cpuinfo || grep -m1 -o 'avx2' /proc/cpuinfo || echo 'no AVX2')"
printf '%-12s %8s %10s %10s %10s %13s %12s\n' page size threadlist floor grep "tool/floor" "tool/grep"
compare() {  # compare NAME PAGE
  local name=$1 page=$2
  hyperfine -N --style none -w 1 -r "$runs" --export-json "$name.json" \
    --prepare "rm -f out.txt" --output pipe \
    -n threadlist "$tool $page" \
    -n floor "./floor $page" \
    -n grep "grep -c -F '$marker' $page" >/dev/null 2>&1
  python3 - "$name.json" "$name" "$(du -h "$page" | cut -f1)" <<'EOF'
import json, statistics, sys
results = json.load(open(sys.argv[1]))["results"]
m = {r["command"]: statistics.median(r["times"]) * 1000 for r in results}
print(f"{sys.argv[2]:12s} {sys.argv[3]:>8s} {m['threadlist']:7.1f} ms {m['floor']:7.1f} ms {m['grep']:7.1f} ms"
      f" {m['threadlist'] / m['floor']:13.2f} {m['threadlist'] / m['grep']:12.2f}")
EOF
}
compare listing listing.htm
compare long-lines long.htm
compare lines-100 lines-100.htm
compare lines-2k lines-2k.htm
compare lines-16k lines-16k.htm
compare lines-64k lines-64k.htm

echo
echo "== batch: $batch runs on a 100 KB page =="
hyperfine --style none -w 1 -r "$runs" --export-json batch.json --prepare "rm -f out.txt" \
  -n threadlist "for i in \$(seq $batch); do $tool small.htm > /dev/null; done" \
  -n packaged "for i in \$(seq $batch); do $packaged/threadlist small.htm > /dev/null; done" \
  -n noop "for i in \$(seq $batch); do ./noop small.htm > /dev/null; done" >/dev/null 2>&1
python3 - batch.json <<'EOF'
import json, statistics, sys
results = json.load(open(sys.argv[1]))["results"]
m = {r["command"]: statistics.median(r["times"]) for r in results}
print(f"  static no-op                   {m['noop'] * 1000:7.1f} ms")
print(f"  threadlist, static             {m['threadlist'] * 1000:7.1f} ms   ratio {m['threadlist'] / m['noop']:.2f}")
print(f"  threadlist, packaged (dynamic) {m['packaged'] * 1000:7.1f} ms   ratio {m['packaged'] / m['noop']:.2f}")
EOF

echo "== peak resident memory =="
for page in small.htm listing.htm long.htm lines-100.htm lines-2k.htm lines-16k.htm lines-64k.htm; do
  rm -f out.txt
  kb=$(/usr/bin/time -v "$tool" "$page" 2>&1 >/dev/null | awk '/Maximum resident set size/ { print $NF }')
  printf '  %-14s %6s KiB\n' "$page" "$kb"
done
