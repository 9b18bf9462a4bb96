# Sourced by the upload benchmarks after `size` is set: builds the client, the sandbox and the
# input generator of bench/ingest.cpp, generates bench/data/ingest-$size.csv once into $input
# (git-ignored, reused), and makes a work directory $work and a $sandbox_pid slot that are
# cleaned up on exit.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target kavro kavro-sandbox >/dev/null
mkdir -p build/bench-tools bench/data
gen=build/bench-tools/ingest
if [ ! -x "$gen" ] || [ "$gen" -ot bench/ingest.cpp ] || [ "$gen" -ot build/libkavro_app.a ]; then
  g++ -O2 -std=c++20 -Isrc bench/ingest.cpp build/libkavro_{app,cli,json,xlsx,base}.a \
    $(pkg-config --libs libzip expat fmt libcurl simdjson) -lpthread -o "$gen"
fi
input=bench/data/ingest-$size.csv
if [ ! -f "$input" ]; then
  echo "generating $input ..."
  "$gen" gen "$input" "$size"
fi
cat "$input" >/dev/null  # read from the page cache below

work=$(mktemp -d)
sandbox_pid=""
cleanup() {
  if [ -n "$sandbox_pid" ]; then
    kill "$sandbox_pid" 2>/dev/null || true
    wait "$sandbox_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
