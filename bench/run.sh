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
# The cost table: builds of the same source that stop every run after a
# stage (src/stages.h: reading only; and marking; and the walk; and the
# entries kept in memory; and the spool) run side by side with the whole
# tool and the job floor, so that each part's cost is the difference
# between two of them, round by round. Two pages whose sections stay in
# memory pair with their dense twins: the same bytes with every thread
# link but one in 100 (in 200) broken, so that their difference is the
# titles' cost. Builds with the kernel forced to AVX2, SSSE3 and SSE2,
# where the processor has them, run in the same rounds. Last, every target
# with its figure.
#
# It also times the scanner's parts alone on cached bytes (scan_speed:
# each kernel and the walk, beside memchr), and counts each part's
# instructions a title with callgrind: the stages' builds, with the AVX2
# kernel forced (callgrind does not run AVX-512), on the first 16 MiB of
# each dense page that has a sparse twin and of the twin. Instructions are
# exact and the same on every run of the same build; they leave out what
# the system does for the tool (reading, writing, new pages), which only
# the processor time shows.
#
# usage: bench/run.sh [--quick] [--rounds N] [--cpu] [--kernel NAME] [--pages DIR] [BUILD_DIR]
#   --quick        small pages and few rounds: a smoke test, not a measurement
#   --rounds N     N rounds (default 15)
#   --cpu          the tables and targets in processor time (user and
#                  system) rather than the time that passed: on a machine
#                  that others keep busy, what a command itself spent
#   --kernel NAME  build with the scan kernel forced to NAME (avx512, avx2,
#                  ssse3, sse2, portable), in build/bench-NAME
#   --pages DIR    keep the generated pages in DIR, and use those already
#                  there (they take a minute to make)
#   BUILD_DIR      a build holding the threadlist binary (default: build/bench,
#                  configured and built here as Release)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")

quick=0
rounds=""
cpu=""
kernel=""
pages=""
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1; shift ;;
    --rounds) rounds=$2; shift 2 ;;
    --cpu) cpu=--cpu; shift ;;
    --kernel) kernel=$2; shift 2 ;;
    --pages) pages=$(mkdir -p "$2" && cd "$2" && pwd); shift 2 ;;
    *) break ;;
  esac
done
if [ $quick = 1 ]; then
  big=8M series=4M rounds=${rounds:-3} batch=20 head_bytes=1M
else
  big=512M series=128M rounds=${rounds:-15} batch=500 head_bytes=16M
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$here/builds.sh" "${1:-$root/build/bench${kernel:+-$kernel}}" ${kernel:+"$kernel"} > "$work/builds.txt"
cd "$work"
declare -A build
while read -r name path; do build[$name]=$path; done < builds.txt
tool=${build[all]}
stages="read mark walk entries spool"
forced=()
for k in avx2 ssse3 sse2; do [ -z "${build[$k]:-}" ] || forced+=("$k"); done
cc -O2 -o floor "$here/floor.c"
cc -O2 -static -o floor-static "$here/floor.c"
printf 'int main(void) { return 0; }\n' > noop.c
cc -O2 -static -o noop noop.c
# Pages: made here, or kept in --pages DIR (its name records the sizes).
store=${pages:+$pages/$big-$series}
"$here/pages.sh" "$big" "$series" "${store:-$work}"
shapes="listing long lines-100 lines-2k lines-16k lines-64k lines-2k-sparse lines-100-sparse"
# The floor's arguments for a page: the page, and the sizes of the
# section and the echo that the tool gives for it.
floor_args() {  # PAGE
  rm -f out.txt
  "$tool" "$1" > echo.out
  echo "$1 $(stat -c %s out.txt) $(stat -c %s echo.out)"
}
marker='<a href="showthread.php?t='

model=$(grep -m1 '^model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')
vectors=$(grep -m1 -o 'avx512bw' /proc/cpuinfo || grep -m1 -o 'avx2' /proc/cpuinfo || echo 'no AVX2')
processor="${model:-unknown} ($vectors), $(nproc) processors; Linux $(uname -r)"
echo "processor: $processor"
echo "scan kernel: ${kernel:-chosen at run time}; forced beside it: ${forced[*]}; $rounds rounds"
echo
echo "== the scanner's parts alone, on one cached block =="
for page in listing.htm long.htm; do "${build[scan_speed]}" "$page" 65536 "$rounds"; done
echo
"$here/instructions.sh" "$head_bytes"
# Every shape: the job floor first, then the read floor, grep, each stage,
# the tool, and the tool with each kernel forced, once a round each.
: > shapes.txt
for name in $shapes; do
  page=$name.htm
  cmds=(job="./floor $(floor_args "$page")" read_floor="./floor $page" grep="grep -c -F '$marker' $page")
  for stage in $stages; do cmds+=("$stage=${build[$stage]} $page"); done
  cmds+=("all=$tool $page")
  for k in "${forced[@]}"; do cmds+=("$k=${build[$k]} $page"); done
  python3 "$here/pairs.py" --runs "$rounds" --prepare "rm -f out.txt" --json "$name.json" "${cmds[@]}" > /dev/null
  echo "$name $(stat -L -c %s "$page") $(wc -l < echo.out)" >> shapes.txt
done
# The titles' cost: each sparse page beside its dense twin, tool and floor,
# in the same rounds.
: > twins.txt
for name in lines-2k lines-100; do
  python3 "$here/pairs.py" --runs "$rounds" --prepare "rm -f out.txt" --json "$name-twins.json" \
    dense_job="./floor $(floor_args "$name.htm")" dense="$tool $name.htm" \
    sparse_job="./floor $(floor_args "$name-sparse.htm")" sparse="$tool $name-sparse.htm" > /dev/null
  echo "$name $(floor_args "$name.htm" > /dev/null; wc -l < echo.out) $(floor_args "$name-sparse.htm" > /dev/null; wc -l < echo.out)" >> twins.txt
done
echo
echo "== batch: $batch runs on a 100 KB page =="
small_floor="./floor-static $(floor_args small.htm)"
python3 "$here/pairs.py" --runs "$rounds" --prepare "rm -f out.txt" --json batch.json \
  job="sh -c 'for i in \$(seq $batch); do $small_floor > /dev/null; done'" \
  noop="sh -c 'for i in \$(seq $batch); do ./noop small.htm > /dev/null; done'" \
  threadlist="sh -c 'for i in \$(seq $batch); do $tool small.htm > /dev/null; done'" \
  packaged="sh -c 'for i in \$(seq $batch); do ${build[packaged]} small.htm > /dev/null; done'" > /dev/null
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
: > rss.txt
for page in small.htm listing.htm long.htm lines-100.htm lines-2k.htm lines-16k.htm lines-64k.htm; do
  rm -f out.txt
  kb=$(/usr/bin/time -v "$tool" "$page" 2>&1 >/dev/null | awk '/Maximum resident set size/ { print $NF }')
  printf '  %-14s %6s KiB\n' "$page" "$kb"
  echo "$page $kb" >> rss.txt
done
echo
python3 "$here/cost_table.py" $cpu "$processor"
if [ -n "$cpu" ]; then
  echo
  echo "== the same runs, in the time that passed =="
  python3 "$here/cost_table.py" --brief "$processor"
fi
