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
cmake --build $build --target kavro_xlsx >/dev/null
mkdir -p $tools $data
flags=(-O2 -std=c++20 -Wall -Wextra)
g++ "${flags[@]}" bench/tools/xlsx_gen.cpp -o $tools/xlsx_gen
g++ "${flags[@]}" -Isrc bench/tools/xlsx_read.cpp $build/libkavro_{xlsx,base}.a \
  $(pkg-config --libs libzip expat fmt) -o $tools/xlsx_read
g++ "${flags[@]}" bench/tools/xlsx_expat.cpp $(pkg-config --libs libzip expat) -o $tools/xlsx_expat

if [ ! -f "$book" ]; then
  parts=$(mktemp -d)
  trap 'rm -rf "$parts"' EXIT
  $tools/xlsx_gen "$parts" "$rows"
  (cd "$parts" && zip -q -r -X "$OLDPWD/$book" .)
fi
echo "workbook: $book, $(stat -c %s "$book") bytes, $rows data rows of 5 cells"

# run_once COMMAND...: prints "wall_seconds peak_kb" of one run.
run_once() {
  local log
  log=$( { /usr/bin/time -v "$@" >/dev/null; } 2>&1 )
  awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, t, ":"); s = 0;
      for (i = 1; i <= n; i++) s = s * 60 + t[i]; wall = s}
    /Maximum resident set size/ {rss = $2}
    END {print wall, rss}' <<<"$log"
}

# The three programs take turns, so a busy machine slows each of them alike; the best time and
# the highest peak of each are kept.
names=("unzip+expat alone" "XlsxReader rows" "XlsxReader count+rows" "XlsxReader check+rows")
commands=("$tools/xlsx_expat $book" "$tools/xlsx_read $book" "$tools/xlsx_read $book --count"
  "$tools/xlsx_read $book --check")
best=(0 0 0 0)
peak=(0 0 0 0)
for _ in $(seq "$runs"); do
  for i in 0 1 2 3; do
    read -r wall rss < <(run_once ${commands[$i]})
    if [ "${best[$i]}" = 0 ] || awk "BEGIN {exit !($wall < ${best[$i]})}"; then best[$i]=$wall; fi
    [ "$rss" -gt "${peak[$i]}" ] && peak[$i]=$rss
  done
done
for i in 0 1 2 3; do
  printf '%-24s %7.2f s %10.0f rows/s %7.1f MB peak\n' "${names[$i]}" "${best[$i]}" \
    "$(awk "BEGIN {print ($rows + 1) / ${best[$i]}}")" "$(awk "BEGIN {print ${peak[$i]} / 1024}")"
done
awk "BEGIN {printf \"time ratio to unzip+expat alone: rows %.2f, count+rows %.2f, \
check+rows %.2f\n\", ${best[1]} / ${best[0]}, ${best[2]} / ${best[0]}, ${best[3]} / ${best[0]}}"
