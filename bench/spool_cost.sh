#!/usr/bin/env bash
# What the spool costs, per MB of section, beside the floor's write of the
# same bytes into out.txt (bench/floor.c writes its section in 64 KiB
# writes), in processor time (user and system) with the time that passed
# beside it. Medians over rounds of differences taken within each round
# (bench/pairs.py: each command once a round, pinned to one processor).
#
# The parts, from bench/spool_cost.cpp's modes run side by side, a section
# of each size in --bytes:
#   the floor's write      floor - start
#   the entries            entries - start (formatting, in memory)
#   the spool's write      spool - entries
#   its read-back          readback - spool (the plain copy's reads, into
#                          nowhere)
#   the copy into out.txt  plain - readback (the plain copy's writes)
#   read-back and copy     commit - spool, as the tool does them
#   the spool's part       commit - entries - the floor's write: what the
#                          tool spends beyond the floor on these bytes
# With --against REV (once or more) the same program is also built on
# REV's report writer, and runs in the same rounds, so that they are
# compared side by side. REV may be any commit, also one without a branch
# (git stash create).
#
# With --pages DIR, the tool itself on two dense pages that bench/run.sh
# also makes (128 MiB of 100 B lines and of 2 KB lines, kept in DIR), beside
# the read floor, the job floor and the job floor without its out.txt
# write, and the builds that stop after the entries and after the spool
# (src/stages.h), as bench/run.sh's cost table has them: per MB of
# section, the spool (spool - entries) and the echo and out.txt (tool -
# spool), the floor's write (job - job without out.txt), and the spool's
# part beyond the floor: (tool - entries) - (job floor - read floor), the
# spool's write, its read-back and whatever the copy and the echo cost
# beyond the floor's. With --against, this tool less REV's too.
#
# usage: bench/spool_cost.sh [--rounds N] [--bytes "8M 32M"] [--against REV]... [--pages DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
rounds=15
sizes="8M 32M"
revs=()
pages=""
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds=$2; shift 2 ;;
    --bytes) sizes=$2; shift 2 ;;
    --against) revs+=("$(git -C "$root" rev-parse --short "$2")"); shift 2 ;;
    --pages) pages=$(mkdir -p "$2" && cd "$2" && pwd); shift 2 ;;
    *) echo "usage: bench/spool_cost.sh [--rounds N] [--bytes SIZES] [--against REV]... [--pages DIR]" >&2; exit 2 ;;
  esac
done

# Builds the tool of the source tree SRC in DIR (Release, as the tool is
# built), and with --pages its builds that stop after the entries and
# after the spool in DIR-entries and DIR-spool; links bench/spool_cost.cpp
# to its report writer. Echoes the tool's and the program's paths.
build_tree() {  # SRC DIR
  local src=$1 dir=$2 stage
  for stage in "" ${pages:+entries spool}; do
    local at=$dir${stage:+-$stage}
    [ -f "$at/CMakeCache.txt" ] || cmake -S "$src" -B "$at" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
      ${stage:+-DTHREADLIST_STOP_AFTER=$stage} >/dev/null
    cmake --build "$at" --target threadlist -j "$(nproc)" >/dev/null
  done
  c++ -std=c++20 -O3 -DNDEBUG -D_FILE_OFFSET_BITS=64 -static -I"$src/src" -o "$dir/spool_cost" \
    "$here/spool_cost.cpp" "$dir/libthreadlist_core.a"
  echo "$(cd "$dir" && pwd) $(cd "$dir" && pwd)/spool_cost"
}
# The trees: this one, then each REV; the folder of each one's builds.
names=(this)
declare -A builds cost
read -r "builds[this]" "cost[this]" < <(build_tree "$root" "$root/build/spool-cost")
for rev in "${revs[@]}"; do
  src=$root/build/spool-cost-$rev/src
  if [ ! -d "$src" ]; then
    mkdir -p "$src"
    git -C "$root" archive "$rev" | tar -x -C "$src"
  fi
  read -r "builds[$rev]" "cost[$rev]" < <(build_tree "$src" "$root/build/spool-cost-$rev/build")
  names+=("$rev")
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
cc -O2 -static -o floor "$here/floor.c"
model=$(grep -m1 '^model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')
family=$(grep -m1 '^cpu family' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')
echo "processor: ${model:-unknown} (family ${family:-?}), $(nproc) processors; Linux $(uname -r)"
echo "file system of the spool and out.txt: $(findmnt -n -o FSTYPE -T .); $rounds rounds;" \
  "processor time, the time that passed in brackets; load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "this tree: $(git -C "$root" rev-parse --short HEAD)$(git -C "$root" diff --quiet HEAD || echo ' with changes')" \
  "${revs[*]:+; beside it: ${revs[*]}}"

to_bytes() { python3 -c "import sys; s=sys.argv[1]; u={'K':1<<10,'M':1<<20,'G':1<<30}; print(int(s[:-1])*u[s[-1]] if s[-1] in u else int(s))" "$1"; }

for size in $sizes; do
  bytes=$(to_bytes "$size")
  cmds=(start="${cost[this]} start $bytes" floor="${cost[this]} floor $bytes")
  for name in "${names[@]}"; do
    for m in entries spool readback plain commit; do cmds+=("$name:$m=${cost[$name]} $m $bytes"); done
  done
  python3 "$here/pairs.py" --runs "$rounds" --prepare "rm -f out.txt" --json "micro-$size.json" "${cmds[@]}" > /dev/null
done

if [ -n "$pages" ]; then
  # bench/run.sh's two pages, made under another name first, so that an
  # interrupted run leaves no half-made page behind.
  while read -r name size options; do
    [ -s "$pages/$name.htm" ] && continue
    # shellcheck disable=SC2086  # one word per option
    python3 "$here/make_page.py" "$pages/$name.part" "$size" $options
    mv "$pages/$name.part" "$pages/$name.htm"
  done <<'PAGES'
lines-100 128M --seed 6
lines-2k 128M --seed 7 --long-lines 2000
PAGES
  python3 "$here/page_cache.py" "$pages/lines-100.htm" "$pages/lines-2k.htm"
  : > pages.txt
  for name in lines-100 lines-2k; do
    page=$pages/$name.htm
    rm -f out.txt
    "${builds[this]}/threadlist" "$page" > echo.out
    section=$(stat -c %s out.txt) echo_bytes=$(stat -c %s echo.out)
    echo "$name $section" >> pages.txt
    cmds=(read="./floor $page" job="./floor $page $section $echo_bytes" job_no_report="./floor $page 0 $echo_bytes")
    for tree in "${names[@]}"; do
      cmds+=("$tree=${builds[$tree]}/threadlist $page" "$tree:entries=${builds[$tree]}-entries/threadlist $page"
        "$tree:spool=${builds[$tree]}-spool/threadlist $page")
    done
    python3 "$here/pairs.py" --runs "$rounds" --prepare "rm -f out.txt" --json "page-$name.json" "${cmds[@]}" > /dev/null
  done
  python3 "$here/page_cache.py" --check "lines-100.htm lines-2k.htm"
fi

python3 - "$sizes" "${names[@]}" <<'EOF'
import json, os, statistics, sys

sizes = sys.argv[1].split()
names = sys.argv[2:]
MB = 1e6
CLOCKS = ("rounds_cpu_ms", "rounds_ms")


def diff(m, a, b, clock):
    """The median over the rounds of a's time less b's, in ms."""
    return statistics.median(x - y for x, y in zip(m[a][clock], m[b][clock]))


def both(m, a, b, per):
    """a - b per MB, in processor time and the time that passed."""
    return f"{diff(m, a, b, CLOCKS[0]) / per:6.3f} ({diff(m, a, b, CLOCKS[1]) / per:6.3f})"


for size in sizes:
    m = json.load(open(f"micro-{size}.json"))
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    per = (int(size[:-1]) * units[size[-1]] if size[-1] in units else int(size)) / MB
    floor = {c: diff(m, "floor", "start", c) / per for c in CLOCKS}
    print(f"\n== a section of {size}: ms per MB of section ==")
    print(f"  {'the floor`s write into out.txt':40s} {both(m, 'floor', 'start', per)}")
    for name in names:
        print(f"  {name}:")
        rows = [("the entries, in memory", "entries", "start"),
                ("the spool's write", "spool", "entries"),
                ("its read-back (plain copy)", "readback", "spool"),
                ("the copy into out.txt (plain)", "plain", "readback"),
                ("read-back and copy, as the tool does", "commit", "spool"),
                ("spool, read-back and copy", "commit", "entries")]
        for label, a, b in rows:
            a = a if a == "start" else f"{name}:{a}"
            print(f"    {label:38s} {both(m, a, f'{name}:{b}' if b != 'start' else b, per)}")
        part = {c: diff(m, f"{name}:commit", f"{name}:entries", c) / per - floor[c] for c in CLOCKS}
        print(f"    {'the spool part (beyond the floor)':38s} {part[CLOCKS[0]]:6.3f} ({part[CLOCKS[1]]:6.3f})"
              f"   / the floor's write {part[CLOCKS[0]] / floor[CLOCKS[0]]:.2f}")
    for name in names[1:]:
        print(f"  this less {name}, entries to commit:     {both(m, 'this:commit', name + ':commit', per)}")

if os.path.exists("pages.txt"):
    for line in open("pages.txt"):
        page, section = line.split()
        per = int(section) / MB
        m = json.load(open(f"page-{page}.json"))
        floor = {c: diff(m, "job", "job_no_report", c) / per for c in CLOCKS}
        print(f"\n== the tool on 128 MiB of {page} ({per:.1f} MB of section): ms per MB of section ==")
        print(f"  {'the floor`s write into out.txt':40s} {both(m, 'job', 'job_no_report', per)}")
        print(f"  {'the floor`s echo':40s} {both(m, 'job_no_report', 'read', per)}")
        for name in names:
            print(f"  {name}:")
            print(f"    {'tool - job floor':38s} {both(m, name, 'job', per)}")
            print(f"    {'the spool (spool - entries)':38s} {both(m, name + ':spool', name + ':entries', per)}")
            print(f"    {'echo and out.txt (tool - spool)':38s} {both(m, name, name + ':spool', per)}")
            part = {c: (diff(m, name, name + ":entries", c) - diff(m, "job", "read", c)) / per for c in CLOCKS}
            print(f"    {'the spool part (beyond the floor)':38s} {part[CLOCKS[0]]:6.3f} ({part[CLOCKS[1]]:6.3f})"
                  f"   / the floor's write {part[CLOCKS[0]] / floor[CLOCKS[0]]:.2f}")
        for name in names[1:]:
            print(f"  {'this - ' + name:40s} {both(m, 'this', name, per)}")
EOF
