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
# With --against REV the same program is also built on REV's report writer,
# and runs in the same rounds, so that the two are compared side by side.
#
# With --pages DIR, the tool itself on two dense pages that bench/run.sh
# also makes (128 MiB of 100 B lines and of 2 KB lines, kept in DIR), beside
# the job floor and the job floor without its out.txt write: the tool less
# the floor, and with --against, this tool less REV's, per MB of section.
#
# usage: bench/spool_cost.sh [--rounds N] [--bytes "8M 32M"] [--against REV] [--pages DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
rounds=15
sizes="8M 32M"
against=""
pages=""
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds=$2; shift 2 ;;
    --bytes) sizes=$2; shift 2 ;;
    --against) against=$2; shift 2 ;;
    --pages) pages=$(mkdir -p "$2" && cd "$2" && pwd); shift 2 ;;
    *) echo "usage: bench/spool_cost.sh [--rounds N] [--bytes SIZES] [--against REV] [--pages DIR]" >&2; exit 2 ;;
  esac
done

# Builds the report writer of the source tree SRC in DIR (Release, as the
# tool is built) and links bench/spool_cost.cpp to it; echoes the tool's
# and the program's paths.
build_tree() {  # SRC DIR
  local src=$1 dir=$2
  [ -f "$dir/CMakeCache.txt" ] || cmake -S "$src" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$dir" --target threadlist -j "$(nproc)" >/dev/null
  c++ -std=c++20 -O3 -DNDEBUG -D_FILE_OFFSET_BITS=64 -static -I"$src/src" -o "$dir/spool_cost" \
    "$here/spool_cost.cpp" "$dir/libthreadlist_core.a"
  echo "$(cd "$dir" && pwd)/threadlist $(cd "$dir" && pwd)/spool_cost"
}
read -r tool cost < <(build_tree "$root" "$root/build/spool-cost")
old_tool="" old_cost=""
if [ -n "$against" ]; then
  rev=$(git -C "$root" rev-parse --short "$against")
  old_src=$root/build/spool-cost-$rev/src
  if [ ! -d "$old_src" ]; then
    mkdir -p "$old_src"
    git -C "$root" archive "$rev" | tar -x -C "$old_src"
  fi
  read -r old_tool old_cost < <(build_tree "$old_src" "$root/build/spool-cost-$rev/build")
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
cc -O2 -static -o floor "$here/floor.c"
model=$(grep -m1 '^model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')
family=$(grep -m1 '^cpu family' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')
echo "processor: ${model:-unknown} (family ${family:-?}), $(nproc) processors; Linux $(uname -r)"
echo "file system of the spool and out.txt: $(findmnt -n -o FSTYPE -T .); $rounds rounds; processor time, the time that passed in brackets"
echo "this tree: $(git -C "$root" rev-parse --short HEAD)$(git -C "$root" diff --quiet HEAD || echo ' (with changes)')${against:+; beside it: $rev}"

to_bytes() { python3 -c "import sys; s=sys.argv[1]; u={'K':1<<10,'M':1<<20,'G':1<<30}; print(int(s[:-1])*u[s[-1]] if s[-1] in u else int(s))" "$1"; }

for size in $sizes; do
  bytes=$(to_bytes "$size")
  cmds=()
  for m in start floor entries spool readback plain commit; do cmds+=("$m=$cost $m $bytes"); done
  if [ -n "$against" ]; then
    for m in entries spool readback commit; do cmds+=("old_$m=$old_cost $m $bytes"); done
  fi
  python3 "$here/pairs.py" --runs "$rounds" --prepare "rm -f out.txt" --json "micro-$size.json" "${cmds[@]}" > /dev/null
done

if [ -n "$pages" ]; then
  make_page() {  # NAME SIZE ARGS...
    local name=$1 size=$2
    shift 2
    if [ ! -s "$pages/$name" ]; then
      python3 "$here/make_page.py" "$pages/$name.part" "$size" "$@"
      mv "$pages/$name.part" "$pages/$name"
    fi
  }
  make_page lines-100.htm 128M --seed 6
  make_page lines-2k.htm 128M --seed 7 --long-lines 2000
  : > pages.txt
  for name in lines-100 lines-2k; do
    page=$pages/$name.htm
    cat "$page" > /dev/null
    rm -f out.txt
    "$tool" "$page" > echo.out
    section=$(stat -c %s out.txt) echo_bytes=$(stat -c %s echo.out)
    echo "$name $section" >> pages.txt
    cmds=(job="./floor $page $section $echo_bytes" job_no_report="./floor $page 0 $echo_bytes" tool="$tool $page")
    [ -z "$against" ] || cmds+=(old="$old_tool $page")
    python3 "$here/pairs.py" --runs "$rounds" --prepare "rm -f out.txt" --json "page-$name.json" "${cmds[@]}" > /dev/null
  done
fi

python3 - "$sizes" "${against:+$rev}" <<'EOF'
import json, os, statistics, sys

sizes = sys.argv[1].split()
rev = sys.argv[2]
MB = 1e6


def diff(m, a, b, clock):
    """The median over the rounds of a's time less b's, in ms."""
    return statistics.median(x - y for x, y in zip(m[a][clock], m[b][clock]))


def both(m, a, b, per):
    """a - b per MB, in processor time and the time that passed."""
    cpu = diff(m, a, b, "rounds_cpu_ms") / per
    wall = diff(m, a, b, "rounds_ms") / per
    return f"{cpu:6.3f} ({wall:6.3f})"


for size in sizes:
    m = json.load(open(f"micro-{size}.json"))
    per = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}.get(size[-1], 1) * (int(size[:-1]) if size[-1] in "KMG" else int(size)) / MB
    print(f"\n== a section of {size}: ms per MB of section ==")
    rows = [("the floor's write into out.txt", "floor", "start"),
            ("the entries, in memory", "entries", "start"),
            ("the spool's write", "spool", "entries"),
            ("its read-back (plain copy)", "readback", "spool"),
            ("the copy into out.txt (plain)", "plain", "readback"),
            ("read-back and copy, as the tool does", "commit", "spool"),
            ("spool, read-back and copy", "commit", "entries")]
    for label, a, b in rows:
        print(f"  {label:40s} {both(m, a, b, per)}")
    cpu = (diff(m, "commit", "entries", "rounds_cpu_ms") - diff(m, "floor", "start", "rounds_cpu_ms")) / per
    wall = (diff(m, "commit", "entries", "rounds_ms") - diff(m, "floor", "start", "rounds_ms")) / per
    floor_cpu = diff(m, "floor", "start", "rounds_cpu_ms") / per
    print(f"  {'the spool part (beyond the floor)':40s} {cpu:6.3f} ({wall:6.3f})   / the floor's write {cpu / floor_cpu:.2f}")
    if rev:
        print(f"  {rev}'s, in the same rounds:")
        for label, a, b in [("the spool's write", "old_spool", "old_entries"),
                            ("its read-back", "old_readback", "old_spool"),
                            ("read-back and copy", "old_commit", "old_spool"),
                            ("spool, read-back and copy", "old_commit", "old_entries")]:
            print(f"    {label:38s} {both(m, a, b, per)}")
        cpu = (diff(m, "old_commit", "old_entries", "rounds_cpu_ms") - diff(m, "floor", "start", "rounds_cpu_ms")) / per
        print(f"    {'the spool part (beyond the floor)':38s} {cpu:6.3f}          / the floor's write {cpu / floor_cpu:.2f}")
        print(f"  this commit less {rev}'s: {both(m, 'commit', 'old_commit', per)}")

if os.path.exists("pages.txt"):
    for line in open("pages.txt"):
        name, section = line.split()
        per = int(section) / MB
        m = json.load(open(f"page-{name}.json"))
        print(f"\n== the tool on 128 MiB of {name} ({per:.1f} MB of section): ms per MB of section ==")
        print(f"  {'the floor`s write into out.txt':40s} {both(m, 'job', 'job_no_report', per)}")
        print(f"  {'tool - job floor':40s} {both(m, 'tool', 'job', per)}")
        if rev:
            print(f"  {rev + ' - job floor':40s} {both(m, 'old', 'job', per)}")
            print(f"  {'this tool - ' + rev:40s} {both(m, 'tool', 'old', per)}")
EOF
