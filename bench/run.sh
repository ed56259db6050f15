#!/usr/bin/env bash
# Measures threadlist beside its floors and grep on the same pages, a batch
# of runs on a small page beside a static no-op, and peak memory. Prints
# medians of ratios taken side by side, round by round (bench/pairs.py:
# each command once per round, pinned to one processor, standard output
# into a pipe); nothing here asserts a time.
#
# The floors (bench/floor.c): the read floor read()s the page in 64 KiB
# blocks and runs one memchr sweep over each block; the floor of the whole
# job does the same and also writes as many bytes as the tool's echo to
# standard output and as its section to out.txt, in 64 KiB writes. No tool
# that lists a page can do less than the second. grep is `grep -c -F` on
# the thread-link marker.
#
# usage: bench/run.sh [--quick] [--kernel NAME] [BUILD_DIR]
#   --quick        small pages and few rounds: a smoke test, not a measurement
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
  big=8M series=4M rounds=3 batch=20
else
  big=512M series=128M rounds=15 batch=500
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
echo "pages in $work (generating)"
cc -O2 -o floor "$here/floor.c"
printf 'int main(void) { return 0; }\n' > noop.c
cc -O2 -static -o noop noop.c
python3 "$here/make_page.py" listing.htm "$big" --seed 1
python3 "$here/make_page.py" long.htm "$((2 * ${series%M}))M" --seed 2 --long-lines 60000
python3 "$here/make_page.py" lines-100.htm "$series" --seed 6
for n in 2000 16000 64000; do
  python3 "$here/make_page.py" "lines-$((n / 1000))k.htm" "$series" --seed 7 --long-lines "$n"
done
python3 "$here/make_page.py" small.htm 100K --seed 3
cat ./*.htm > /dev/null  # into the page cache
marker='<a href="showthread.php?t='

cpu=$(grep -m1 -o 'avx512bw' /proc/cpuinfo || grep -m1 -o 'avx2' /proc/cpuinfo || echo 'no AVX2')
echo "kernel: ${kernel:-chosen at run time}; processor: $cpu; $(nproc) processors; $rounds rounds"
printf '%-12s %6s %11s %11s %11s %9s %9s %9s\n' page size threadlist "job floor" "read floor" tool/job tool/read tool/grep
for name in listing long lines-100 lines-2k lines-16k lines-64k; do
  page=$name.htm
  rm -f out.txt
  "$tool" "$page" > echo.out
  section=$(stat -c %s out.txt)
  echoed=$(stat -c %s echo.out)
  python3 "$here/pairs.py" --runs "$rounds" --prepare "rm -f out.txt" --json "$name.json" \
    tool="$tool $page" job="./floor $page $section $echoed" read="./floor $page" \
    grep="grep -c -F '$marker' $page" > /dev/null
  python3 - "$name.json" "$name" "$(du -h "$page" | cut -f1)" <<'EOF'
import json, sys
m = json.load(open(sys.argv[1]))
print(f"{sys.argv[2]:12s} {sys.argv[3]:>6s} {m['tool']['median_ms']:8.1f} ms {m['job']['median_ms']:8.1f} ms"
      f" {m['read']['median_ms']:8.1f} ms {m['job']['ratio']:9.2f} {m['read']['ratio']:9.2f} {m['grep']['ratio']:9.2f}")
EOF
done

echo
echo "== batch: $batch runs on a 100 KB page =="
python3 "$here/pairs.py" --runs "$rounds" --prepare "rm -f out.txt" --json batch.json \
  noop="sh -c 'for i in \$(seq $batch); do ./noop small.htm > /dev/null; done'" \
  threadlist="sh -c 'for i in \$(seq $batch); do $tool small.htm > /dev/null; done'" \
  packaged="sh -c 'for i in \$(seq $batch); do $packaged/threadlist small.htm > /dev/null; done'" > /dev/null
python3 - batch.json <<'EOF'
import json, sys
m = json.load(open(sys.argv[1]))
print(f"  static no-op                   {m['noop']['median_ms']:7.1f} ms")
print(f"  threadlist, static             {m['threadlist']['median_ms']:7.1f} ms   ratio {1 / m['threadlist']['ratio']:.2f}")
print(f"  threadlist, packaged (dynamic) {m['packaged']['median_ms']:7.1f} ms   ratio {1 / m['packaged']['ratio']:.2f}")
EOF

echo "== peak resident memory =="
for page in small.htm listing.htm long.htm lines-100.htm lines-2k.htm lines-16k.htm lines-64k.htm; do
  rm -f out.txt
  kb=$(/usr/bin/time -v "$tool" "$page" 2>&1 >/dev/null | awk '/Maximum resident set size/ { print $NF }')
  printf '  %-14s %6s KiB\n' "$page" "$kb"
done
