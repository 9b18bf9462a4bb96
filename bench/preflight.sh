#!/usr/bin/env bash
# What reading the whole input before the first change costs an upload, and how close the whole
# upload of a workbook comes to parsing it once, in one run on this machine:
# - text: `kavro company upload` of bench/ingest.cpp's generated file (default 270 MB) from the
#   file itself (read whole before the new version is made, then uploaded) and from a FIFO fed
#   with the same bytes (a pipe is read once, as the upload goes: the run without the reading
#   before), each against a fresh kavro-sandbox;
# - workbook: the whole upload of bench/xlsx.sh's workbook (ROWS data rows, default 200,000)
#   against `xlsx_expat` (unzip + expat, the floor) on the same file.
# Wall time, client CPU (user + system) and peak memory per program. BEFORE=<kavro binary> also
# runs another build on the same file and workbook, for a before/after in the same run.
# Usage: bench/preflight.sh [bytes]     ROWS=<n> for the workbook's rows.
set -euo pipefail
cd "$(dirname "$0")/.."
size=${1:-270000000}
rows=${ROWS:-200000}
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-1}

. bench/upload_input.sh

tools=build/bench-tools
book=bench/data/xlsx-$rows.xlsx
g++ -O2 -std=c++20 bench/tools/xlsx_expat.cpp $(pkg-config --libs libzip expat) \
  -o $tools/xlsx_expat
if [ ! -f "$book" ]; then
  g++ -O2 -std=c++20 bench/tools/xlsx_gen.cpp -o $tools/xlsx_gen
  parts=$(mktemp -d)
  $tools/xlsx_gen "$parts" "$rows"
  (cd "$parts" && zip -q -r -X "$OLDPWD/$book" .)
  rm -rf "$parts"
fi

token=bench_TOKEN_1
echo "input: $input, $(stat -c %s "$input") bytes; workbook: $book, $(stat -c %s "$book") bytes," \
  "$rows rows; load $(cut -d' ' -f1 /proc/loadavg)"
printf '%-28s %9s %9s %9s %9s %10s\n' run wall user sys cpu "peak MB"

# run <label> <command...>: the command gets the sandbox's URL in place of @URL@.
run() {
  local label=$1; shift
  build/kavro-sandbox --port 0 --token "$token" >"$work/sandbox.out" &
  sandbox_pid=$!
  for _ in $(seq 100); do [ -s "$work/sandbox.out" ] && break; sleep 0.1; done
  url=$(head -n 1 "$work/sandbox.out")
  local cmd=("${@//@URL@/$url}")
  TMPDIR=$work /usr/bin/time -f "%e %U %S %M" -o "$work/time" "${cmd[@]}" >"$work/out" \
    2>"$work/err" || { cat "$work/out" "$work/err" >&2; exit 1; }
  read -r wall user sys kb <"$work/time"
  awk -v l="$label" -v w="$wall" -v u="$user" -v s="$sys" -v kb="$kb" 'BEGIN{
    printf "%-28s %8.2fs %8.2fs %8.2fs %8.2fs %10.1f\n", l, w, u, s, u + s, kb / 1024 }'
  kill "$sandbox_pid"; wait "$sandbox_pid" 2>/dev/null || true; sandbox_pid=""
  leftover=$(find "$work" -name 'file_upload*' -o -name 'kavro_rows*' | wc -l)
  [ "$leftover" -eq 0 ] || echo "warning: $leftover temporary files left behind" >&2
}

upload=(--baseUrl @URL@ -t "$token" -s company upload -c demo-companies --force-delete
  -r "$work/report.json")
if [ -n "${BEFORE:-}" ]; then
  run "before: text" "$BEFORE" "${upload[@]}" "$input"
  run "before: workbook" "$BEFORE" "${upload[@]}" "$book"
fi
run "text, read whole first" build/kavro "${upload[@]}" "$input"
mkfifo "$work/rows.fifo"
# The writer feeds the FIFO while the upload reads it; it ends when the reader has all of it.
( cat "$input" >"$work/rows.fifo" ) &
run "text from a FIFO (no check)" build/kavro "${upload[@]}" "$work/rows.fifo"
wait
run "workbook, whole upload" build/kavro "${upload[@]}" "$book"
run "workbook, unzip+expat alone" $tools/xlsx_expat "$book"
