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
# the thread-link marker. For a batch of runs on a small page, where
# starting a process is most of the cost, the job floor is linked
# statically, as the tool is.
#
# It also times the scanner's parts alone on cached bytes (scan_speed:
# each kernel and the walk, beside memchr).
#
# usage: bench/run.sh [--quick] [--kernel NAME] [--pages DIR] [BUILD_DIR]
#   --quick        small pages and few rounds: a smoke test, not a measurement
#   --kernel NAME  build with the scan kernel forced to NAME (avx512, avx2,
#                  sse2, portable), in build/bench-NAME
#   --pages DIR    keep the generated pages in DIR, and use those already
#                  there (they take a minute to make)
#   BUILD_DIR      a build holding the threadlist binary (default: build/bench,
#                  configured and built here as Release)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")

quick=0
kernel=""
pages=""
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1; shift ;;
    --kernel) kernel=$2; shift 2 ;;
    --pages) pages=$(mkdir -p "$2" && cd "$2" && pwd); shift 2 ;;
    *) break ;;
  esac
done
build=${1:-$root/build/bench${kernel:+-$kernel}}
if [ ! -x "$build/threadlist" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF ${kernel:+-DTHREADLIST_KERNEL=$kernel} >/dev/null
  cmake --build "$build" -j "$(nproc)" >/dev/null
fi
cmake --build "$build" --target scan_speed -j "$(nproc)" >/dev/null
tool=$(cd "$build" && pwd)/threadlist
scan_speed=$(cd "$build" && pwd)/bench/scan_speed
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
cc -O2 -o floor "$here/floor.c"
cc -O2 -static -o floor-static "$here/floor.c"
printf 'int main(void) { return 0; }\n' > noop.c
cc -O2 -static -o noop noop.c
# Pages: made here, or kept in --pages DIR (its name records the sizes).
store=${pages:+$pages/$big-$series}
store=${store:-$work}
mkdir -p "$store"
# The floor's arguments for a page: the page, and the sizes of the
# section and the echo that the tool gives for it.
floor_args() {  # PAGE
  rm -f out.txt
  "$tool" "$1" > echo.out
  echo "$1 $(stat -c %s out.txt) $(stat -c %s echo.out)"
}
make_page() {  # NAME SIZE ARGS...
  local name=$1 size=$2
  shift 2
  # Made under another name first, so that an interrupted run leaves no
  # half-made page for the next one to take.
  if [ ! -s "$store/$name" ]; then
    python3 "$here/make_page.py" "$store/$name.part" "$size" "$@"
    mv "$store/$name.part" "$store/$name"
  fi
  [ "$store" = "$work" ] || ln -sf "$store/$name" "$name"
}
echo "pages in $store"
make_page listing.htm "$big" --seed 1
make_page long.htm "$((2 * ${series%M}))M" --seed 2 --long-lines 60000
make_page lines-100.htm "$series" --seed 6
for n in 2000 16000 64000; do
  make_page "lines-$((n / 1000))k.htm" "$series" --seed 7 --long-lines "$n"
done
make_page small.htm 100K --seed 3
cat ./*.htm > /dev/null  # into the page cache
marker='<a href="showthread.php?t='

model=$(grep -m1 '^model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')
vectors=$(grep -m1 -o 'avx512bw' /proc/cpuinfo || grep -m1 -o 'avx2' /proc/cpuinfo || echo 'no AVX2')
echo "processor: ${model:-unknown} ($vectors), $(nproc) processors; Linux $(uname -r)"
echo "scan kernel: ${kernel:-chosen at run time}; $rounds rounds"
echo
echo "== the scanner's parts alone, on one cached block =="
for page in listing.htm long.htm; do "$scan_speed" "$page" 65536 "$rounds"; done
echo
printf '%-12s %6s %11s %11s %11s %9s %9s %9s\n' page size threadlist "job floor" "read floor" tool/job tool/read tool/grep
for name in listing long lines-100 lines-2k lines-16k lines-64k; do
  page=$name.htm
  python3 "$here/pairs.py" --runs "$rounds" --prepare "rm -f out.txt" --json "$name.json" \
    tool="$tool $page" job="./floor $(floor_args "$page")" read="./floor $page" \
    grep="grep -c -F '$marker' $page" > /dev/null
  python3 - "$name.json" "$name" "$(du -hL "$page" | cut -f1)" <<'EOF'
import json, sys
m = json.load(open(sys.argv[1]))
print(f"{sys.argv[2]:12s} {sys.argv[3]:>6s} {m['tool']['median_ms']:8.1f} ms {m['job']['median_ms']:8.1f} ms"
      f" {m['read']['median_ms']:8.1f} ms {m['job']['ratio']:9.2f} {m['read']['ratio']:9.2f} {m['grep']['ratio']:9.2f}")
EOF
done

echo
echo "== batch: $batch runs on a 100 KB page =="
small_floor="./floor-static $(floor_args small.htm)"
python3 "$here/pairs.py" --runs "$rounds" --prepare "rm -f out.txt" --json batch.json \
  job="sh -c 'for i in \$(seq $batch); do $small_floor > /dev/null; done'" \
  noop="sh -c 'for i in \$(seq $batch); do ./noop small.htm > /dev/null; done'" \
  threadlist="sh -c 'for i in \$(seq $batch); do $tool small.htm > /dev/null; done'" \
  packaged="sh -c 'for i in \$(seq $batch); do $packaged/threadlist small.htm > /dev/null; done'" > /dev/null
python3 - batch.json <<'EOF'
import json, sys
m = json.load(open(sys.argv[1]))
job = m['job']['median_ms']
print(f"  job floor, static              {job:7.1f} ms")
print(f"  static no-op                   {m['noop']['median_ms']:7.1f} ms")
for name, label in (('threadlist', 'threadlist, static            '), ('packaged', 'threadlist, packaged (dynamic)')):
    print(f"  {label} {m[name]['median_ms']:7.1f} ms   / job floor {1 / m[name]['ratio']:.2f}")
EOF

echo "== peak resident memory =="
for page in small.htm listing.htm long.htm lines-100.htm lines-2k.htm lines-16k.htm lines-64k.htm; do
  rm -f out.txt
  kb=$(/usr/bin/time -v "$tool" "$page" 2>&1 >/dev/null | awk '/Maximum resident set size/ { print $NF }')
  printf '  %-14s %6s KiB\n' "$page" "$kb"
done
