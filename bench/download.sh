#!/usr/bin/env bash
# Whole-process figures of `kavro people download` against kavro-sandbox with a fixed latency
# per request: wall time against the latency-bound minimum, client CPU per returned item, TCP
# connections the service saw, and peak memory with paging on.
#
#   bench/download.sh [build-dir]
#
# Environment: CODES=100000 LATENCY_MS=20 PAGESIZE=10000 PACKAGES='*' (base alone gives records
# of about 215 bytes, every package about 700).
#   PLAIN=1      also runs bench/plainget (the same download written plainly in Go) against the
#                same service in the same run, for a side-by-side figure (needs `go`).
#   REFERENCE=<kavro binary>  also runs that binary on the same codes and service, prints its CPU
#                time beside this build's and checks that its pages and report hold the same
#                bytes as this build's.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
codes=${CODES:-100000}
latency_ms=${LATENCY_MS:-20}
pagesize=${PAGESIZE:-10000}
packages=${PACKAGES:-*}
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

stat() { curl -s "$url/_sandbox/stats" | sed -E "s/.*\"$1\":([0-9]+).*/\\1/"; }

# Runs kavro binary $1 in directory $2.
run_kavro() {
  mkdir -p "$2"
  (cd "$2" && /usr/bin/time -f '%e %U %S %M' -o time.txt \
    "$1" people download --silent --baseUrl "$url" --token "$token" -p "$packages" \
    -P "$pagesize" -o out.json -r report.json "$work/codes.txt" >run.out 2>run.err) || {
    cat "$2/run.out" "$2/run.err" >&2
    exit 1
  }
}

requests_before=$(stat requests)
connections_before=$(stat connections)
run_kavro "$build/kavro" "$work/kavro"
requests=$(($(stat requests) - requests_before))
connections=$(($(stat connections) - connections_before))
read -r wall user sys rss_kb <"$work/kavro/time.txt"
items=$(python3 -c 'import json,sys;print(json.load(open(sys.argv[1]))["meta"]["output_size"])' \
  "$work/kavro/report.json")
record_bytes=$(python3 - "$work/kavro" <<'PY'
import glob, json, sys
total = count = 0
for name in glob.glob(sys.argv[1] + "/out*.json"):
    for item in json.load(open(name))["items"]:
        total += len(json.dumps(item, separators=(",", ":"), ensure_ascii=False).encode())
        count += 1
print(total // max(count, 1))
PY
)

python3 - "$codes" "$latency_ms" "$wall" "$user" "$sys" "$rss_kb" "$requests" "$connections" \
  "$items" "$pagesize" "$record_bytes" <<'PY'
import sys
codes, latency_ms = int(sys.argv[1]), float(sys.argv[2])
wall, user, sys_, rss_kb = map(float, sys.argv[3:7])
requests, connections, items, pagesize, record_bytes = map(int, sys.argv[7:12])
batches = (codes + 49) // 50
minimum = batches / 4 * latency_ms / 1000
floor = requests / 4 * latency_ms / 1000
print(f"codes {codes}, items returned {items} of about {record_bytes} bytes, requests {requests} "
      f"(latency {latency_ms:g} ms)")
print(f"wall        {wall:.2f} s = {wall / minimum:.3f} x the minimum {minimum:.2f} s "
      f"({batches} requests / 4 workers x {latency_ms:g} ms); "
      f"{wall / floor:.3f} x {floor:.2f} s for the {requests} requests made")
print(f"client CPU  {user + sys_:.2f} s (user {user:.2f}, sys {sys_:.2f}) = "
      f"{(user + sys_) / items * 1e6:.2f} us per returned item")
print(f"connections {connections} TCP connections seen by the service")
print(f"peak memory {rss_kb / 1024:.1f} MiB (page size {pagesize})")
PY

if [[ -n ${PLAIN:-} ]]; then
  plain="$work/plainget"
  (cd "$root/bench/plainget" && GOCACHE=${GOCACHE:-$work/gocache} GOFLAGS=-mod=mod \
    go build -o "$plain" .)
  mkdir -p "$work/plain"
  connections_before=$(stat connections)
  (cd "$work/plain" && /usr/bin/time -f '%e %U %S %M' -o time.txt \
    "$plain" -url "$url" -token "$token" -packages "$packages" -o out.json "$work/codes.txt" \
    >run.out 2>run.err) || {
    cat "$work/plain/run.out" "$work/plain/run.err" >&2
    exit 1
  }
  plain_connections=$(($(stat connections) - connections_before))
  read -r pwall puser psys prss_kb <"$work/plain/time.txt"
  pitems=$(head -1 "$work/plain/run.out")
  python3 - "$wall" "$user" "$sys" "$rss_kb" "$items" "$pwall" "$puser" "$psys" "$prss_kb" \
    "$pitems" "$plain_connections" <<'PY'
import sys
w, u, s, r = map(float, sys.argv[1:5]); n = int(sys.argv[5])
pw, pu, ps, pr = map(float, sys.argv[6:10]); pn = int(sys.argv[10]); pc = int(sys.argv[11])
print(f"plain Go    wall {pw:.2f} s, CPU {pu + ps:.2f} s (user {pu:.2f}, sys {ps:.2f}) = "
      f"{(pu + ps) / pn * 1e6:.2f} us per item, peak memory {pr / 1024:.1f} MiB, "
      f"{pc} connections, {pn} items")
print(f"kavro / Go  CPU {(u + s) / (pu + ps):.3f} x, peak memory {r / pr:.3f} x")
PY
fi

if [[ -n ${REFERENCE:-} ]]; then
  run_kavro "$REFERENCE" "$work/reference"
  read -r _ ruser rsys _ <"$work/reference/time.txt"
  awk -v u="$user" -v s="$sys" -v ru="$ruser" -v rs="$rsys" 'BEGIN {
    printf "reference   CPU %.2f s (user %.2f, sys %.2f); this build / reference: %.3f x\n",
      ru + rs, ru, rs, (u + s) / (ru + rs) }'
  # Workers finish in any order, so items may sit in other pages: the pages' names, item counts
  # and endings must match, the items' exact bytes as a sorted list, and the report byte for byte.
  python3 - "$work/kavro" "$work/reference" <<'PY'
import glob, json, os, sys
def read(d):
    names, items = [], []
    decoder = json.JSONDecoder()
    for name in sorted(glob.glob(d + "/out*.json")):
        text = open(name, "rb").read().decode()
        head, tail = '{"items":[', text.rindex('],"meta":')
        assert text.startswith(head)
        at, count = len(head), 0
        while at < tail:
            _, end = decoder.raw_decode(text, at)
            items.append(text[at:end])
            count += 1
            at = end + 1
        names.append((os.path.basename(name), count, text[tail:]))
    return names, sorted(items), open(d + "/report.json", "rb").read()
a, b = read(sys.argv[1]), read(sys.argv[2])
ok = True
for label, x, y in (("page files", a[0], b[0]), ("items", a[1], b[1]), ("report", a[2], b[2])):
    if x != y:
        print("differs:", label)
        ok = False
if ok:
    print(f"same output as the reference: {len(a[0])} pages, {len(a[1])} items, report")
sys.exit(0 if ok else 1)
PY
fi
