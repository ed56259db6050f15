#!/usr/bin/env bash
# Measures threadlist beside its floors and grep on the same pages, a batch
# of runs on a small page beside a static no-op, and peak memory. Prints
# medians of ratios taken side by side, round by round; nothing here
# asserts a time. Then the cost table: builds of the same source that stop
# every run after a stage, so that each part's cost is the difference
# between two of them, round by round; a title's cost, from pages whose
# sections stay in memory beside their dense twins, in time and in
# instructions (callgrind); and last, every target with its figure.
#
# Each job has its file, run in this order, in one work folder that they
# pass their results on in:
#   bench/builds.sh        the tool, the stages' builds, the kernels forced
#   bench/pages.sh         the pages
#   bench/scan_speed.cpp   the scanner's parts alone, on cached bytes
#   bench/instructions.sh  instructions a title, part by part (callgrind)
#   bench/rounds.sh        the floors; every shape, the titles' cost and the
#                          batch, timed, each page first put into the page
#                          cache like every other (bench/page_cache.py)
#   (here)                 peak memory
#   bench/cost_table.py    the tables and the targets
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
forced=()
for k in avx2 ssse3 sse2; do [ -z "${build[$k]:-}" ] || forced+=("$k"); done
# Pages: made here, or kept in --pages DIR (its name records the sizes).
store=${pages:+$pages/$big-$series}
"$here/pages.sh" "$big" "$series" "${store:-$work}"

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
echo
"$here/rounds.sh" "$rounds" "$batch"

echo "== peak resident memory =="
: > rss.txt
for page in small.htm listing.htm long.htm lines-100.htm lines-2k.htm lines-16k.htm lines-64k.htm; do
  rm -f out.txt
  kb=$(/usr/bin/time -v "${build[all]}" "$page" 2>&1 >/dev/null | awk '/Maximum resident set size/ { print $NF }')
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
