#!/usr/bin/env bash
# Side-by-side client figures of `kavro company upload` and of two plain programs doing the same
# job (bench/plain/upload.go: encoding/csv, a map, net/http, temporary chunk files; and
# bench/plain/upload.py: csv, a set, http.client), on the same generated file in the same run,
# each against a fresh kavro-sandbox: wall time, user + system CPU, peak memory.
# Usage: bench/compare.sh [bytes]   (default 270 MB)
# Needs Go (apt-get install golang-go) for the Go program; it is skipped without it.
# KEEP=<dir> keeps kavro's report and output there (to compare two builds byte for byte).
set -euo pipefail
cd "$(dirname "$0")/.."
size=${1:-270000000}

. bench/upload_input.sh
goprog=""
if command -v go >/dev/null; then
  goprog=build/bench-tools/plain-upload
  if [ ! -x "$goprog" ] || [ "$goprog" -ot bench/plain/upload.go ]; then
    (cd bench/plain && GOCACHE=${GOCACHE:-$PWD/../../build/bench-tools/gocache} GO111MODULE=off \
      go build -o ../../$goprog upload.go)
  fi
fi
token=bench_TOKEN_1
mb=$(awk "BEGIN{print $(stat -c %s "$input")/1e6}")
echo "input: $input, $mb MB, $(wc -l <"$input") lines, $(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg)"
printf '%-8s %9s %9s %9s %9s %10s %10s\n' program wall user sys cpu "cpu/GB" "peak MB"

# run <label> <command...>: the command gets the sandbox's URL as $url.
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
  awk -v l="$label" -v w="$wall" -v u="$user" -v s="$sys" -v kb="$kb" -v mb="$mb" 'BEGIN{
    c = u + s
    printf "%-8s %8.2fs %8.2fs %8.2fs %8.2fs %9.2fs %10.1f\n", l, w, u, s, c, c / (mb / 1000),
      kb / 1024 }'
  kill "$sandbox_pid"; wait "$sandbox_pid" 2>/dev/null || true; sandbox_pid=""
  leftover=$(find "$work" -name 'file_upload*' -o -name 'plain_upload*' | wc -l)
  [ "$leftover" -eq 0 ] || echo "warning: $leftover chunk files left behind" >&2
}

run kavro build/kavro --baseUrl @URL@ -t "$token" -s company upload -c demo-companies \
  --force-delete -r "$work/report.json" "$input"
if [ -n "${KEEP:-}" ]; then
  mkdir -p "$KEEP" && cp "$work/report.json" "$work/out" "$KEEP/"
fi
if [ -n "$goprog" ]; then
  run go "$goprog" @URL@ "$token" demo-companies "$input"
fi
run python python3 bench/plain/upload.py @URL@ "$token" demo-companies "$input"
echo "cpu = user + sys of the client; cpu/GB = client CPU per 1000 MB of input"
