#!/usr/bin/env bash
# Counts instructions with callgrind for bench/run.sh's title, part by
# part: each stage's build and the whole tool, with the AVX2 kernel forced
# (callgrind does not run AVX-512), on the first HEAD bytes of each dense
# page that has a sparse twin and of the twin. Instructions are exact and
# the same on every run of the same build; they leave out what the system
# does for the tool (reading, writing, new pages), which only the
# processor time shows.
#
# Runs in bench/run.sh's work folder, with the pages of bench/pages.sh and
# the builds of bench/builds.sh (builds.txt: counted:STAGE). Writes
# instructions.txt, one line a page: its name, its entries, and the
# instructions of each stage's build and of the tool. Where valgrind is
# missing, instructions.txt stays empty and nothing is printed.
#
# usage: bench/instructions.sh HEAD
set -euo pipefail
head_bytes=$1
: > instructions.txt
command -v valgrind > /dev/null || exit 0
declare -A build
while read -r name path; do build[$name]=$path; done < builds.txt

for name in lines-2k lines-2k-sparse lines-100 lines-100-sparse; do
  head -c "$head_bytes" "$name.htm" > "$name-head.htm"
  rm -f out.txt
  line="$name $("${build[counted:all]}" "$name-head.htm" | wc -l)"
  for stage in read mark walk entries spool all; do
    rm -f out.txt
    line="$line $(valgrind --tool=callgrind --callgrind-out-file=/dev/null "${build[counted:$stage]}" "$name-head.htm" \
      2>&1 > /dev/null | awk '/Collected/ { print $NF }')"
  done
  echo "$line" >> instructions.txt
  rm "$name-head.htm"
done
echo "instructions counted on the first $head_bytes of each twin"
