#!/usr/bin/env bash
# Runs the same jobs with two kavro builds, each against its own fresh kavro-sandbox, and checks
# that they print, write and ask for the same bytes: standard output, standard error with the
# request trace (--debug), reports, retry lists, output pages, help and error texts. Times,
# dates and the sandbox's port are the only things told apart before comparing.
#
#   bench/samebytes.sh <reference kavro> [<kavro>]   (default: build/kavro)
#
# ROWS=200000 sets the generated upload's rows, CODES=3000 the download's tax codes; KEEP=<dir>
# keeps both sides' files there.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
reference=$(realpath "$1")
candidate=$(realpath "${2:-$root/build/kavro}")
sandbox=$(dirname "$candidate")/kavro-sandbox
rows=${ROWS:-200000}
codes=${CODES:-3000}
token=tok_SAME_0001
work=$(mktemp -d)
sandbox_pid=
cleanup() {
  [[ -n $sandbox_pid ]] && kill "$sandbox_pid" 2>/dev/null || true
  if [[ -n ${KEEP:-} ]]; then rm -rf "$KEEP" && cp -r "$work" "$KEEP"; fi
  rm -rf "$work"
}
trap cleanup EXIT

# An upload input with quoted fields, repeated keys and an empty key; one with a short row; tax
# codes.
python3 - "$rows" "$codes" "$work" <<'PY'
import random, string, sys
rows, codes, work = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
rng = random.Random(11)
def field():
    text = "".join(rng.choice(string.ascii_letters + " ") for _ in range(rng.randrange(4, 20)))
    if rng.random() < 0.2:
        return '"' + text.replace("e", '""') + ',x"'
    return text.strip() or "x"
with open(f"{work}/upload.csv", "w") as out:
    out.write("kavroId,name,city,note\n")
    for i in range(rows):
        key = f"K{rng.randrange(rows):08d}"
        if i == 7:
            out.write(",empty,key,row\n")
        else:
            out.write(f"{key},{field()},{field()},{field()}\n")
L = string.ascii_uppercase
with open(f"{work}/short-row.csv", "w") as out:
    out.write("kavroId,name\nA1,x\nA2,y,z\n")
with open(f"{work}/codes.txt", "w") as out:
    for _ in range(codes):
        out.write("".join(rng.choice(L) for _ in range(6)) + "%02d" % rng.randrange(100) +
                  rng.choice(L) + "%02d" % rng.randrange(100) + rng.choice(L) +
                  "%03d" % rng.randrange(1000) + rng.choice(L) + "\n")
PY

# A workbook of the shape the workbook bench reads.
g++ -O1 -std=c++20 "$root/bench/tools/xlsx_gen.cpp" -o "$work/xlsx_gen"
"$work/xlsx_gen" "$work/book" $((rows / 10))
python3 - "$work/book" "$work/upload.xlsx" <<'PY'
import pathlib, sys, zipfile
root = pathlib.Path(sys.argv[1])
with zipfile.ZipFile(sys.argv[2], "w", zipfile.ZIP_DEFLATED) as book:
    for path in sorted(root.rglob("*")):
        if path.is_file():
            book.write(path, path.relative_to(root).as_posix())
PY
rm -r "$work/book" "$work/xlsx_gen"

# job <name> <sandbox flags...> -- <kavro args...>: runs the job with both builds in directories
# of their own (relative names land there), the sandbox's URL standing for @URL@.
job() {
  local name=$1; shift
  local flags=()
  while [[ $1 != -- ]]; do flags+=("$1"); shift; done
  shift
  for side in reference candidate; do
    local dir=$work/$side/$name bin=$reference
    [[ $side == candidate ]] && bin=$candidate
    mkdir -p "$dir"
    "$sandbox" --port 0 --token "$token" "${flags[@]}" >"$work/sandbox.out" &
    sandbox_pid=$!
    for _ in $(seq 600); do [[ -s $work/sandbox.out ]] && break; sleep 0.1; done
    local url
    url=$(head -n 1 "$work/sandbox.out")
    [[ -n $url ]] || { echo "$name: the sandbox did not start" >&2; exit 1; }
    (cd "$dir" && KTOKEN=$token "$bin" --baseUrl "$url" "${@//@URL@/$url}" </dev/null \
      >stdout 2>stderr; echo "exit $?" >status) || true
    kill "$sandbox_pid" && wait "$sandbox_pid" 2>/dev/null || true
    sandbox_pid=
    # Times, dates, ports and the run's own default names differ between any two runs, and so
    # does the size of a chunk's form (its random boundary, its file's temporary name); where in
    # the source a failed call was made differs between builds.
    sed -E -i -e 's/time=[0-9.]+(ms|s|µs)/time=T/g' -e 's#127\.0\.0\.1:[0-9]+#127.0.0.1:PORT#g' \
      -e 's/^Stack: .*/Stack: PLACE/' -e '/\/bulk/s/sent=[0-9]+B/sent=FORM/' \
      -e 's#[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}#DATE#g' \
      -e 's/_[0-9]{8}T?[0-9_-]*\.(json|txt|csv)/_STAMP.\1/g' "$dir/stdout" "$dir/stderr"
  done
}

# The download's four workers settle their batches in any order: its pages, lists and log lines
# are compared as sets (items sorted, lines sorted).
unordered() {
  local name=$1
  for side in reference candidate; do
    local dir=$work/$side/$name
    python3 - "$dir" <<'PY'
import json, pathlib, sys
# Which page an item lands on depends on the order too: pages keep their item count, and the
# items of all of them are compared together.
items = []
for path in sorted(pathlib.Path(sys.argv[1]).rglob("*")):
    if not path.is_file():
        continue
    text = path.read_text()
    try:
        doc = json.loads(text)
    except ValueError:
        path.write_text("".join(sorted(text.splitlines(keepends=True))))
        continue
    if isinstance(doc, dict) and isinstance(doc.get("items"), list):
        items += [json.dumps(item, sort_keys=True) for item in doc["items"]]
        doc["items"] = len(doc["items"])
        path.write_text(json.dumps(doc, sort_keys=True, indent=1))
if items:
    pathlib.Path(sys.argv[1], "items-of-every-page").write_text("\n".join(sorted(items)))
PY
  done
}

up=(company upload -c demo-companies --force-delete --upload-max-bytes 200000)
job upload -- --debug "${up[@]}" -r report.json "$work/upload.csv"
job upload-fails --fail-from 3 --fail-path /bulk -- --retry-interval 1ms "${up[@]}" -r report.json "$work/upload.csv"
job upload-xlsx -- "${up[@]}" -r report.json "$work/upload.xlsx"
job upload-short-row -- "${up[@]}" -r report.json "$work/short-row.csv"
job upload-dry -- "${up[@]}" --dry-run -r report.json "$work/upload.csv"
job download -- --debug people download -p '*' -P 1000 -o out.json -r report.json \
  "$work/codes.txt"
job download-fails --fail-from 1 --fail-path /people -- --retry-interval 1ms people download \
  -o out.json -r report.json "$work/codes.txt"
job download-json -- people download --json -o out.json -r report.json "$work/codes.txt"
for name in download download-fails download-json; do unordered "$name"; done
job versions -- company list-versions -c demo-companies
job status -- people status -c demo-people
job count -- company count -c demo-companies --version-id 1
job change-active -- company change-active-version -c demo-companies --version-id 1
job change-status -- people change-version-status -c demo-people --version-id 1 --status ready
job help-all -- --help-long
job ping -- ping
job help -- company upload --help
job bad-flag -- people download --pagesize=x "$work/codes.txt"
job missing-input -- company upload -c demo-companies "$work/none.csv"

if diff -r "$work/reference" "$work/candidate" >"$work/diff"; then
  echo "same bytes: $(find "$work/candidate" -type f | wc -l) files over $(ls "$work/candidate" |
    wc -l) jobs"
else
  grep "^diff\|^Only" "$work/diff" >&2 || true
  cut -c 1-300 "$work/diff" | head -n 20 >&2
  echo "the builds differ (above)" >&2
  exit 1
fi
