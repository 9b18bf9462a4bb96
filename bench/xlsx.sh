#!/usr/bin/env bash
# Whole-process figures of the workbook reader: rows per second and peak memory of reading
# every row of a generated workbook (ROWS data rows, default 1,000,000) through
# base::XlsxReader, against inflating the sheet and parsing it with expat alone.
# Usage: bench/xlsx.sh        (RUNS=3 runs each, the best time and the highest peak reported)
set -euo pipefail
cd "$(dirname "$0")/.."
rows=${ROWS:-1000000}
runs=${RUNS:-3}
build=build-bench
tools=$build/xlsx-tools
data=bench/data
book=$data/xlsx-$rows.xlsx

cmake -S . -B $build -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVRO_TESTS=OFF >/dev/null
cmake --build $build --target kavro_core >/dev/null
mkdir -p $tools $data
flags=(-O2 -std=c++20 -Wall -Wextra)
g++ "${flags[@]}" bench/tools/xlsx_gen.cpp -o $tools/xlsx_gen
g++ "${flags[@]}" -Isrc bench/tools/xlsx_read.cpp $build/libkavro_core.a \
  $(pkg-config --libs libzip expat fmt) -o $tools/xlsx_read
g++ "${flags[@]}" bench/tools/xlsx_expat.cpp $(pkg-config --libs libzip expat) -o $tools/xlsx_expat

if [ ! -f "$book" ]; then
  parts=$(mktemp -d)
  trap 'rm -rf "$parts"' EXIT
  $tools/xlsx_gen "$parts" "$rows"
  (cd "$parts" && zip -q -r -X "$OLDPWD/$book" .)
fi
echo "workbook: $book, $(stat -c %s "$book") bytes, $rows data rows of 5 cells"

# measure NAME COMMAND...: best wall time and highest peak RSS over $runs runs.
measure() {
  local name=$1 best="" peak=0
  shift
  for _ in $(seq "$runs"); do
    local log
    log=$( { /usr/bin/time -v "$@" >/dev/null; } 2>&1 )
    local wall rss
    wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, t, ":"); s = 0;
      for (i = 1; i <= n; i++) s = s * 60 + t[i]; print s}' <<<"$log")
    rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' <<<"$log")
    if [ -z "$best" ] || awk "BEGIN {exit !($wall < $best)}"; then best=$wall; fi
    [ "$rss" -gt "$peak" ] && peak=$rss
  done
  printf '%-28s %8.2f s %12.0f rows/s %8.1f MB peak\n' "$name" "$best" \
    "$(awk "BEGIN {print ($rows + 1) / $best}")" "$(awk "BEGIN {print $peak / 1024}")"
  local key=${name,,}
  eval "${key//[^a-z]/_}=$best"
}

measure "unzip+expat alone" $tools/xlsx_expat "$book"
measure "XlsxReader rows" $tools/xlsx_read "$book"
measure "XlsxReader count+rows" $tools/xlsx_read "$book" --count
awk "BEGIN {printf \"ratio reader/baseline: %.2f (count+rows: %.2f)\n\", \
  $xlsxreader_rows / $unzip_expat_alone, $xlsxreader_count_rows / $unzip_expat_alone}"
