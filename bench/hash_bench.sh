#!/usr/bin/env bash
# HashFile against `openssl dgst -sha1` on one generated file (4 GiB unless SIZE is set), both
# from a warm page cache, alternating, in one run. Prints the best wall time of each, the
# throughput ratio and the peak RSS of the trel side. Needs a release build (BUILD=dir).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD:-build/release}"
size="${SIZE:-$((4 << 30))}"
rounds="${ROUNDS:-3}"
here="$(pwd)/bench"
work="$(mktemp -d "${TMPDIR:-/tmp}/trel-hash-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

"$build/tools/sim/trel-sim" make-dcp "$work/pkg" --sizes "$size" >/dev/null
file="$work/pkg/track_1.mxf"
cat "$file" >/dev/null  # warm cache

for i in $(seq "$rounds"); do
  MEASURE_STDOUT="$work/trel.out" "$here/measure.py" "$build/bench/trel-hash-bench" "$file" >>"$work/trel.json"
  MEASURE_STDOUT="$work/openssl.out" "$here/measure.py" openssl dgst -sha1 "$file" >>"$work/openssl.json"
done

python3 - "$work" "$size" <<'PY'
import base64, json, sys
work, size = sys.argv[1], int(sys.argv[2])
def runs(name):
    return [json.loads(l) for l in open(f"{work}/{name}.json")]
trel, peer = runs("trel"), runs("openssl")
assert all(r["exit"] == 0 for r in trel + peer)
ours = open(f"{work}/trel.out").read().split()[0]
theirs = base64.b64encode(bytes.fromhex(open(f"{work}/openssl.out").read().split("= ")[1].strip())).decode()
assert ours == theirs, (ours, theirs)
t, p = min(r["wall"] for r in trel), min(r["wall"] for r in peer)
print(f"file: {size} bytes, hash {ours} (same as openssl)")
print(f"HashFile:          best {t:.3f} s  {size / t / 1e9:.2f} GB/s  (runs: {[r['wall'] for r in trel]})")
print(f"openssl dgst -sha1: best {p:.3f} s  {size / p / 1e9:.2f} GB/s  (runs: {[r['wall'] for r in peer]})")
print(f"throughput ratio trel/openssl: {p / t:.2f}x (goal >= 1.1x)")
print(f"peak RSS of HashFile: {max(r['maxrss_kib'] for r in trel) / 1024:.1f} MiB (goal < 16 MiB)")
PY
