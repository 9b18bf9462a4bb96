#!/usr/bin/env bash
# Whole-process figures of `kavro people download` against kavro-sandbox with a fixed latency
# per request: wall time against the latency-bound minimum, client CPU per returned item, TCP
# connections the service saw, and peak memory with paging on.
#
#   bench/download.sh [build-dir]        (default: build; CODES=100000 LATENCY_MS=20 PAGESIZE=10000)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
codes=${CODES:-100000}
latency_ms=${LATENCY_MS:-20}
pagesize=${PAGESIZE:-10000}
token=tok_BENCH_0001
work=$(mktemp -d)
sandbox_pid=
cleanup() {
  [[ -n $sandbox_pid ]] && kill "$sandbox_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Distinct well-formed tax codes, the same list on every run.
python3 - "$codes" >"$work/codes.txt" <<'PY'
import random, string, sys
rng = random.Random(7)
seen = set()
L = string.ascii_uppercase
while len(seen) < int(sys.argv[1]):
    code = ("".join(rng.choice(L) for _ in range(6)) + "%02d" % rng.randrange(100) +
            rng.choice(L) + "%02d" % rng.randrange(100) + rng.choice(L) +
            "%03d" % rng.randrange(1000) + rng.choice(L))
    if code not in seen:
        seen.add(code)
        print(code)
PY

"$build/kavro-sandbox" --port 0 --token "$token" --latency "${latency_ms}ms" >"$work/sandbox.out" &
sandbox_pid=$!
for _ in $(seq 50); do [[ -s $work/sandbox.out ]] && break; sleep 0.1; done
url=$(head -1 "$work/sandbox.out")

cd "$work"
/usr/bin/time -f '%e %U %S %M' -o time.txt \
  "$build/kavro" people download --silent --baseUrl "$url" --token "$token" \
  -P "$pagesize" -o out.json -r report.json codes.txt >run.out 2>run.err || {
  cat run.out run.err >&2
  exit 1
}
read -r wall user sys rss_kb <time.txt
stats=$(curl -s "$url/_sandbox/stats")
requests=$(sed -E 's/.*"requests":([0-9]+).*/\1/' <<<"$stats")
connections=$(sed -E 's/.*"connections":([0-9]+).*/\1/' <<<"$stats")
items=$(python3 -c 'import json;print(json.load(open("report.json"))["meta"]["output_size"])')

python3 - "$codes" "$latency_ms" "$wall" "$user" "$sys" "$rss_kb" "$requests" "$connections" \
  "$items" "$pagesize" <<'PY'
import sys
codes, latency_ms = int(sys.argv[1]), float(sys.argv[2])
wall, user, sys_, rss_kb = map(float, sys.argv[3:7])
requests, connections, items, pagesize = map(int, sys.argv[7:11])
batches = (codes + 49) // 50
minimum = batches / 4 * latency_ms / 1000
floor = requests / 4 * latency_ms / 1000
print(f"codes {codes}, items returned {items}, requests {requests} (latency {latency_ms:g} ms)")
print(f"wall        {wall:.2f} s = {wall / minimum:.3f} x the minimum {minimum:.2f} s "
      f"({batches} requests / 4 workers x {latency_ms:g} ms); "
      f"{wall / floor:.3f} x {floor:.2f} s for the {requests} requests made")
print(f"client CPU  {user + sys_:.2f} s (user {user:.2f}, sys {sys_:.2f}) = "
      f"{(user + sys_) / items * 1e6:.2f} us per returned item")
print(f"connections {connections} TCP connections seen by the service")
print(f"peak memory {rss_kb / 1024:.1f} MiB (page size {pagesize})")
PY
