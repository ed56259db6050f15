#!/usr/bin/env bash
# bench/run.sh's timing: commands side by side, round by round
# (bench/pairs.py: each command once a round, pinned to one processor,
# standard output into a pipe); nothing here asserts a time. Runs in
# bench/run.sh's work folder, with the pages of bench/pages.sh and the
# builds of bench/builds.sh (builds.txt), and leaves there what
# bench/cost_table.py reads.
#
# Each page goes into the page cache right before its rounds, the same way
# for every page (bench/page_cache.py: dropped, then read back in one
# pass), so that neither the way it was written nor another process
# dropping the whole cache earlier in the run decides its folios; a drop
# during its rounds is named on standard error.
#
# The floors (bench/floor.c): the read floor read()s the page in 64 KiB
# blocks and runs one memchr sweep over each block; the floor of the whole
# job does the same and also writes as many bytes as the tool's echo to
# standard output and as its section to out.txt, in 64 KiB writes. No tool
# that lists a page can do less than the second. grep is `grep -c -F` on
# the thread-link marker.
#
# - Every shape: the job floor, the read floor, grep, each stage's build,
#   the tool and the tool with each kernel forced, once a round each
#   (SHAPE.json; shapes.txt: each shape's name, size and entries).
# - The titles' cost: each sparse page beside its dense twin, tool and
#   floor, in the same rounds (DENSE-twins.json; twins.txt: the dense
#   page's name, its entries and its twin's).
# - A batch of BATCH runs on a small page, where starting a process is most
#   of the cost, beside the job floor linked statically, as the tool is, a
#   static no-op and the Debian package's build (batch.json); prints its
#   medians.
#
# usage: bench/rounds.sh ROUNDS BATCH
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
rounds=$1 batch=$2
declare -A build
while read -r name path; do build[$name]=$path; done < builds.txt
tool=${build[all]}
stages="read mark walk entries spool"
cc -O2 -o floor "$here/floor.c"
cc -O2 -static -o floor-static "$here/floor.c"
printf 'int main(void) { return 0; }\n' > noop.c
cc -O2 -static -o noop noop.c
marker='<a href="showthread.php?t='

# The floor's arguments for a page: the page, and the sizes of the
# section and the echo that the tool gives for it.
floor_args() {  # PAGE
  rm -f out.txt
  "$tool" "$1" > echo.out
  echo "$1 $(stat -c %s out.txt) $(stat -c %s echo.out)"
}
pairs() {  # JSON PAGES NAME=COMMAND...: PAGES settled first
  local json=$1 pages=$2
  shift 2
  # shellcheck disable=SC2086  # one word per page
  python3 "$here/page_cache.py" $pages
  python3 "$here/pairs.py" --runs "$rounds" --prepare "rm -f out.txt" --json "$json" "$@" > /dev/null
  python3 "$here/page_cache.py" --check "$pages"
}

: > shapes.txt
for name in listing long lines-100 lines-2k lines-16k lines-64k lines-2k-sparse lines-100-sparse; do
  page=$name.htm
  cmds=(job="./floor $(floor_args "$page")" read_floor="./floor $page" grep="grep -c -F '$marker' $page")
  for stage in $stages; do cmds+=("$stage=${build[$stage]} $page"); done
  cmds+=("all=$tool $page")
  for k in avx2 ssse3 sse2; do [ -z "${build[$k]:-}" ] || cmds+=("$k=${build[$k]} $page"); done
  pairs "$name.json" "$page" "${cmds[@]}"
  echo "$name $(stat -L -c %s "$page") $(wc -l < echo.out)" >> shapes.txt
done

: > twins.txt
for name in lines-2k lines-100; do
  pairs "$name-twins.json" "$name.htm $name-sparse.htm" \
    dense_job="./floor $(floor_args "$name.htm")" dense="$tool $name.htm" \
    sparse_job="./floor $(floor_args "$name-sparse.htm")" sparse="$tool $name-sparse.htm"
  echo "$name $(floor_args "$name.htm" > /dev/null; wc -l < echo.out) $(floor_args "$name-sparse.htm" > /dev/null; wc -l < echo.out)" >> twins.txt
done

echo "== batch: $batch runs on a 100 KB page =="
small_floor="./floor-static $(floor_args small.htm)"
pairs batch.json small.htm \
  job="sh -c 'for i in \$(seq $batch); do $small_floor > /dev/null; done'" \
  noop="sh -c 'for i in \$(seq $batch); do ./noop small.htm > /dev/null; done'" \
  threadlist="sh -c 'for i in \$(seq $batch); do $tool small.htm > /dev/null; done'" \
  packaged="sh -c 'for i in \$(seq $batch); do ${build[packaged]} small.htm > /dev/null; done'"
python3 - batch.json <<'EOF'
import json, sys
m = json.load(open(sys.argv[1]))
job = m['job']['median_ms']
print(f"  job floor, static              {job:7.1f} ms")
print(f"  static no-op                   {m['noop']['median_ms']:7.1f} ms")
for name, label in (('threadlist', 'threadlist, static            '), ('packaged', 'threadlist, packaged (dynamic)')):
    print(f"  {label} {m[name]['median_ms']:7.1f} ms   / job floor {1 / m[name]['ratio']:.2f}")
EOF
