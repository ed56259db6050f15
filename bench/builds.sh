#!/usr/bin/env bash
# The builds that bench/run.sh measures, each configured once in its own
# folder under build/ and brought up to date with the sources every time,
# all before anything is timed. Prints one line a build: its name and the
# path of its binary.
#   all            the tool, in BUILD_DIR (with the kernel forced to KERNEL
#                  if given)
#   scan_speed     the scanner's parts timed alone, in BUILD_DIR
#   packaged       the Debian package's build, linked dynamically, for its
#                  start-up cost
#   read mark walk entries spool
#                  the cost table's builds: the tool's, but every run stops
#                  after that stage (src/stages.h)
#   avx2 ssse3 sse2
#                  the tool with the kernel forced, where the processor has it
#   counted:STAGE  where valgrind is installed: the stages' builds and the
#   counted:all    tool with the AVX2 kernel forced, for callgrind
#
# usage: bench/builds.sh BUILD_DIR [KERNEL]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=$1
kernel=${2:-}
stages="read mark walk entries spool"

# Builds the tool into DIR with the given cache settings; prints NAME and
# the path of its binary.
build_tool() {  # NAME DIR SETTINGS...
  local name=$1 dir=$2
  shift 2
  [ -f "$dir/CMakeCache.txt" ] || cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF "$@" >/dev/null
  cmake --build "$dir" --target threadlist -j "$(nproc)" >/dev/null
  echo "$name $(cd "$dir" && pwd)/threadlist"
}

build_tool all "$build" ${kernel:+-DTHREADLIST_KERNEL=$kernel}
cmake --build "$build" --target scan_speed -j "$(nproc)" >/dev/null
echo "scan_speed $(cd "$build" && pwd)/bench/scan_speed"
packaged=$root/build/bench-packaged
[ -f "$packaged/CMakeCache.txt" ] || (cd "$root" && cmake --preset package -B "$packaged" >/dev/null)
cmake --build "$packaged" -j "$(nproc)" >/dev/null
echo "packaged $packaged/threadlist"
for stage in $stages; do
  build_tool "$stage" "$root/build/bench-stop-$stage${kernel:+-$kernel}" -DTHREADLIST_STOP_AFTER="$stage" \
    ${kernel:+-DTHREADLIST_KERNEL=$kernel}
done
flags=" $(grep -m1 '^flags' /proc/cpuinfo | cut -d: -f2-) "
for k in avx2 ssse3 sse2; do
  if [[ "$flags" == *" $k "* ]]; then
    build_tool "$k" "$root/build/bench-$k" -DTHREADLIST_KERNEL=$k
  fi
done
if command -v valgrind > /dev/null; then
  for stage in $stages; do
    build_tool "counted:$stage" "$root/build/bench-stop-$stage-avx2" -DTHREADLIST_STOP_AFTER="$stage" -DTHREADLIST_KERNEL=avx2
  done
  build_tool counted:all "$root/build/bench-avx2" -DTHREADLIST_KERNEL=avx2
fi
