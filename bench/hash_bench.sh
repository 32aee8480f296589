#!/usr/bin/env bash
# HashFile against `openssl dgst -sha1` on one generated file (4 GiB unless SIZE is set), both
# from a warm page cache, alternating, in one run (ROUNDS pairs, 5 unless set). Prints the load
# average before and after, each pair's ratio, the median and best of each side, the throughput
# ratio of the medians and the peak RSS of the trel side. Needs a release build (BUILD=dir).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD:-build/release}"
size="${SIZE:-$((4 << 30))}"
rounds="${ROUNDS:-5}"
here="$(pwd)/bench"
work="$(mktemp -d "${TMPDIR:-/tmp}/trel-hash-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

"$build/tools/sim/trel-sim" make-dcp "$work/pkg" --sizes "$size" >/dev/null
file="$work/pkg/track_1.mxf"
cat "$file" >/dev/null  # warm cache
before="$(cut -d' ' -f1-3 /proc/loadavg)"

for i in $(seq "$rounds"); do
  MEASURE_STDOUT="$work/trel.out" "$here/measure.py" "$build/bench/trel-hash-bench" "$file" >>"$work/trel.json"
  MEASURE_STDOUT="$work/openssl.out" "$here/measure.py" openssl dgst -sha1 "$file" >>"$work/openssl.json"
done

python3 - "$work" "$size" "$before" "$(cut -d' ' -f1-3 /proc/loadavg)" <<'PY'
import base64, json, statistics, sys
work, size, before, after = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
def runs(name):
    return [json.loads(l) for l in open(f"{work}/{name}.json")]
trel, peer = runs("trel"), runs("openssl")
assert all(r["exit"] == 0 for r in trel + peer)
ours = open(f"{work}/trel.out").read().split()[0]
theirs = base64.b64encode(bytes.fromhex(open(f"{work}/openssl.out").read().split("= ")[1].strip())).decode()
assert ours == theirs, (ours, theirs)
tw, pw = [r["wall"] for r in trel], [r["wall"] for r in peer]
t, p = statistics.median(tw), statistics.median(pw)
print(f"file: {size} bytes, hash {ours} (same as openssl); load average {before} before, {after} after")
print(f"HashFile:           median {t:.3f} s  {size / t / 1e9:.2f} GB/s  best {min(tw):.3f} s  (runs: {tw})")
print(f"openssl dgst -sha1: median {p:.3f} s  {size / p / 1e9:.2f} GB/s  best {min(pw):.3f} s  (runs: {pw})")
print(f"pairs, openssl/trel: {[round(b / a, 2) for a, b in zip(tw, pw)]}")
print(f"throughput ratio trel/openssl (medians): {p / t:.2f}x (goal >= 1.15x quiet, >= 1.0x busy)")
print(f"peak RSS of HashFile: {max(r['maxrss_kib'] for r in trel) / 1024:.1f} MiB (goal < 16 MiB)")
PY
