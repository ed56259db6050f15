#!/usr/bin/env bash
# Makes bench/run.sh's pages with bench/make_page.py, in STORE, and links
# them into the current folder where STORE is another; a page already in
# STORE is taken as it is. bench/rounds.sh puts each into the page cache
# right before its rounds.
#
# The shapes (sizes as make_page.py takes them, SERIES in M):
#   listing.htm            BIG of the listing, CR LF lines of 95 B
#   long.htm               twice SERIES of 60 KB lines
#   lines-100.htm          SERIES of 100 B lines
#   lines-2k.htm, lines-16k.htm, lines-64k.htm
#                          SERIES of 2, 16 and 64 KB lines
#   lines-2k-sparse.htm, lines-100-sparse.htm
#                          the 2 KB and 100 B lines with every thread link
#                          but one in 100 (in 200) broken: twins whose
#                          sections stay in memory
#   small.htm              100 KB, for the batch of runs
#
# usage: bench/pages.sh BIG SERIES STORE
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
big=$1 series=$2 store=$3
mkdir -p "$store"

make_page() {  # NAME SIZE ARGS...
  local name=$1 size=$2
  shift 2
  # Made under another name first, so that an interrupted run leaves no
  # half-made page for the next one to take.
  if [ ! -s "$store/$name" ]; then
    python3 "$here/make_page.py" "$store/$name.part" "$size" "$@"
    mv "$store/$name.part" "$store/$name"
  fi
  [ "$store" -ef . ] || ln -sf "$store/$name" "$name"
}
echo "pages in $store"
make_page listing.htm "$big" --seed 1
make_page long.htm "$((2 * ${series%M}))M" --seed 2 --long-lines 60000
make_page lines-100.htm "$series" --seed 6
for n in 2000 16000 64000; do
  make_page "lines-$((n / 1000))k.htm" "$series" --seed 7 --long-lines "$n"
done
make_page lines-2k-sparse.htm "$series" --seed 7 --long-lines 2000 --keep-links 100
make_page lines-100-sparse.htm "$series" --seed 6 --keep-links 200
make_page small.htm 100K --seed 3
