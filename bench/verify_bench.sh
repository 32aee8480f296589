#!/usr/bin/env bash
# `trel verify -p N` against `openssl dgst -sha1` run N at a time (xargs -P N) over the same
# package: 24 files, about 6 GiB, 1 KiB to 1.5 GiB, warm page cache, for N = 4 and the core
# count. Then a second, cached run: its bytes read (rchar) and its share of the first run's
# time. Needs a release build (BUILD=dir).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD:-build/release}"
here="$(pwd)/bench"
trel="$build/src/cmd/trel/trel"
work="$(mktemp -d "${TMPDIR:-/tmp}/trel-verify-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

mib=$((1 << 20))
sizes=""
for m in 1536 1024 768 512 512 384 384 256 256 192 128 128 64 64 32 16 8 4 1 1; do sizes="$sizes,$((m * mib))"; done
sizes="${sizes#,},262144,65536,4096,1024"
"$build/tools/sim/trel-sim" make-dcp "$work/pkg" --sizes "$sizes" >/dev/null
# The files a packing list names, in its order (largest first), for the peer.
files=("$work"/pkg/CPL_*.xml)
for i in $(seq 24); do files+=("$work/pkg/track_$i.mxf"); done
cat "${files[@]}" >/dev/null  # warm cache
du -sb "$work/pkg" | awk '{printf "package: 24 tracks + CPL, %.2f GiB\n", $1 / 2^30}'

measure() { "$here/measure.py" "$@"; }
for n in 4 "$(nproc)"; do
  printf '%s\n' "${files[@]}" >"$work/list"
  peer=$(measure xargs -a "$work/list" -P "$n" -n 1 openssl dgst -sha1)
  first=$(measure "$trel" verify -ic -p "$n" "$work/pkg")
  # A run of a few milliseconds is at the mercy of the scheduler: three of them, the median counts.
  cached=$(for i in 1 2 3; do measure "$trel" verify -p "$n" "$work/pkg"; done | paste -sd,)
  python3 - "$n" "$peer" "$first" "[$cached]" <<'PY'
import json, sys
n, peer, first, runs = sys.argv[1], *(json.loads(a) for a in sys.argv[2:])
assert peer["exit"] == 0 and first["exit"] == 0 and all(r["exit"] == 0 for r in runs)
cached = sorted(runs, key=lambda r: r["wall"])[1]
print(f"N={n}: openssl x{n} {peer['wall']:.3f} s | trel verify -p {n} {first['wall']:.3f} s "
      f"(ratio {first['wall'] / peer['wall']:.2f}, goal <= 0.95), peak RSS {first['maxrss_kib'] / 1024:.1f} MiB (goal < 32)")
print(f"     cached run: {cached['wall']:.4f} s = {100 * cached['wall'] / first['wall']:.2f}% of the first (goal < 2%), "
      f"read {max(r['rchar'] for r in runs) / 1024:.1f} KiB (goal < 1024), peak RSS {cached['maxrss_kib'] / 1024:.1f} MiB "
      f"(median of {[r['wall'] for r in runs]})")
PY
done
