#!/usr/bin/env bash
# The upload and the download across a wide-area link: each client runs through
# bench/wan/proxy.py (one-way delay, bandwidth cap, set-up round trips per connection) against a
# fresh kavro-sandbox, kavro beside the plain Go and Python clients of bench/plain*, in one run.
# Prints per run the wall time, the floor the link allows for the requests made, their ratio,
# and the connections the client opened.
#
#   bench/wan/run.sh [scenario ...]    scenario: DELAY_MS:MBIT[:tls]; default 25:200:tls 50:50
#
# Environment: SIZE=100000000 (bytes of generated CSV to upload), CODES=20000 (tax codes to
# download), WHAT="upload download", CLIENTS="kavro go python", PACKAGES='*'.
# Floors: upload = bytes sent / B + one round trip per request and per set-up round trip;
# download = the requests of one of the 4 workers (a quarter of them, rounded up) times one
# round trip plus the mean answer's time on the link, plus the set-up round trips.
# Go (apt-get install golang-go) is needed for the Go clients; they are skipped without it.
set -euo pipefail
cd "$(dirname "$0")/../.."
size=${SIZE:-100000000}
codes=${CODES:-20000}
what=${WHAT:-upload download}
clients=${CLIENTS:-kavro go python}
packages=${PACKAGES:-*}
scenarios=("$@")
[ ${#scenarios[@]} -gt 0 ] || scenarios=(25:200:tls 50:50)
token=bench_TOKEN_1

. bench/upload_input.sh
proxy_pid=""
wan_cleanup() {
  [ -z "$proxy_pid" ] || kill "$proxy_pid" 2>/dev/null || true
  cleanup
}
trap wan_cleanup EXIT

if ! command -v go >/dev/null; then
  echo "no go: the Go clients are skipped" >&2
  clients=${clients//go/}
else
  export GOCACHE=${GOCACHE:-$PWD/build/bench-tools/gocache}
  (cd bench/plain && GO111MODULE=off go build -o ../../build/bench-tools/plain-upload upload.go)
  (cd bench/plainget && GOFLAGS=-mod=mod go build -o ../../build/bench-tools/plainget .)
fi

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

echo "upload input: $input, $(stat -c %s "$input") bytes; download: $codes codes, packages '$packages'"
echo "$(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg)"
printf '%-8s %-7s %-16s %8s %8s %7s %6s %9s\n' job client link wall floor ratio conns requests

# once <job> <client> <delay_ms> <mbit> <tls> <command...>; @URL@ in the command is the proxy's.
once() {
  local job=$1 client=$2 delay=$3 mbit=$4 tls=$5
  shift 5
  build/kavro-sandbox --port 0 --token "$token" >"$work/sandbox.out" &
  sandbox_pid=$!
  for _ in $(seq 100); do [ -s "$work/sandbox.out" ] && break; sleep 0.1; done
  local service
  service=$(head -n 1 "$work/sandbox.out")
  python3 bench/wan/proxy.py --target "${service#http://}" --delay-ms "$delay" --mbit "$mbit" \
    ${tls:+--tls} >"$work/proxy.out" &
  proxy_pid=$!
  for _ in $(seq 100); do [ -s "$work/proxy.out" ] && break; sleep 0.1; done
  local url="http://127.0.0.1:$(awk '/^listening/{print $2}' "$work/proxy.out")"
  local cmd=("${@//@URL@/$url}")
  rm -rf "$work/run" && mkdir -p "$work/run"
  local start end
  start=$(date +%s.%N)
  (cd "$work/run" && TMPDIR=$work/run "${cmd[@]}" >out 2>err) || {
    cat "$work/run/out" "$work/run/err" >&2
    exit 1
  }
  end=$(date +%s.%N)
  local requests
  requests=$(curl -s "$service/_sandbox/stats" | sed -E 's/.*"requests":([0-9]+).*/\1/')
  kill -TERM "$proxy_pid"
  wait "$proxy_pid" 2>/dev/null || true
  proxy_pid=""
  kill "$sandbox_pid"
  wait "$sandbox_pid" 2>/dev/null || true
  sandbox_pid=""
  # The stats request itself went straight to the service.
  requests=$((requests - 1))
  read -r _ up down < <(grep '^bytes' "$work/proxy.out")
  local conns
  conns=$(grep -c '^connection' "$work/proxy.out")
  awk -v job="$job" -v client="$client" -v d="$delay" -v mbit="$mbit" -v tls="$tls" \
    -v wall="$(awk -v s="$start" -v e="$end" 'BEGIN{print e - s}')" -v up="$up" -v down="$down" \
    -v req="$requests" -v conns="$conns" 'BEGIN{
    rtt = 2 * d / 1000; rate = mbit * 1e6 / 8; setup = (tls ? 3 : 1) * rtt
    if (job == "upload") floor = up / rate + req * rtt + setup
    else floor = int((req + 3) / 4) * (rtt + down / req / rate) + setup
    link = d "ms/" mbit "M" (tls ? "/tls" : "")
    printf "%-8s %-7s %-16s %7.2fs %7.2fs %6.2fx %6d %9d\n", job, client, link, wall, floor,
      wall / floor, conns, req }'
}

for scenario in "${scenarios[@]}"; do
  IFS=: read -r delay mbit tls <<<"$scenario"
  for job in $what; do
    for client in $clients; do
      case $job/$client in
        upload/kavro)
          once "$job" "$client" "$delay" "$mbit" "$tls" "$PWD/build/kavro" --baseUrl @URL@ \
            -t "$token" -s company upload -c demo-companies --force-delete -r report.json \
            "$PWD/$input" ;;
        upload/go)
          once "$job" "$client" "$delay" "$mbit" "$tls" "$PWD/build/bench-tools/plain-upload" \
            @URL@ "$token" demo-companies "$PWD/$input" ;;
        upload/python)
          once "$job" "$client" "$delay" "$mbit" "$tls" python3 "$PWD/bench/plain/upload.py" \
            @URL@ "$token" demo-companies "$PWD/$input" ;;
        download/kavro)
          once "$job" "$client" "$delay" "$mbit" "$tls" "$PWD/build/kavro" people download \
            --silent --baseUrl @URL@ --token "$token" -p "$packages" -o out.json \
            -r report.json "$work/codes.txt" ;;
        download/go)
          once "$job" "$client" "$delay" "$mbit" "$tls" "$PWD/build/bench-tools/plainget" \
            -url @URL@ -token "$token" -packages "$packages" -o out.json "$work/codes.txt" ;;
        download/python)
          once "$job" "$client" "$delay" "$mbit" "$tls" python3 "$PWD/bench/plain/download.py" \
            @URL@ "$token" "$work/codes.txt" out.json "$packages" ;;
      esac
    done
  done
done
