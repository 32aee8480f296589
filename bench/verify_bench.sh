#!/usr/bin/env bash
# `trel verify -p N` against `openssl dgst -sha1` run N at a time (xargs -P N) over the same
# package: 24 files, about 6 GiB, 1 KiB to 1.5 GiB (or SIZES, comma-separated bytes, largest
# first; SIZES=seven: 7 files, 3.3 GB, 1 KiB to 1.5 GiB), warm page cache, for N = 4 and the core
# count, ROUNDS alternating pairs each (3 unless set); the medians count. Then cached runs: their
# bytes read (rchar) and their share of the hashing run's time. Prints the load average with each
# N. Needs a release build (BUILD=dir; TREL=binary to measure another trel).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD:-build/release}"
rounds="${ROUNDS:-3}"
here="$(pwd)/bench"
trel="${TREL:-$build/src/cmd/trel/trel}"
work="$(mktemp -d "${TMPDIR:-/tmp}/trel-verify-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

mib=$((1 << 20))
sizes=""
for m in 1536 1024 768 512 512 384 384 256 256 192 128 128 64 64 32 16 8 4 1 1; do sizes="$sizes,$((m * mib))"; done
sizes="${sizes#,},262144,65536,4096,1024"
[ "${SIZES:-}" = seven ] && SIZES="$((1536 * mib)),$((1024 * mib)),$((512 * mib)),$((64 * mib)),$((4 * mib)),65536,1024"
sizes="${SIZES:-$sizes}"
count=$(($(tr -cd , <<<"$sizes" | wc -c) + 1))
"$build/tools/sim/trel-sim" make-dcp "$work/pkg" --sizes "$sizes" >/dev/null
# The files a packing list names, in its order (largest first), for the peer.
files=("$work"/pkg/CPL_*.xml)
for i in $(seq "$count"); do files+=("$work/pkg/track_$i.mxf"); done
cat "${files[@]}" >/dev/null  # warm cache
du -sb "$work/pkg" | awk -v n="$count" '{printf "package: %d tracks + CPL, %.2f GiB\n", n, $1 / 2^30}'
printf '%s\n' "${files[@]}" >"$work/list"

measure() { "$here/measure.py" "$@"; }
for n in 4 "$(nproc)"; do
  before="$(cut -d' ' -f1-3 /proc/loadavg)"
  peer="" first=""
  for i in $(seq "$rounds"); do
    peer="$peer,$(measure xargs -a "$work/list" -P "$n" -n 1 openssl dgst -sha1)"
    first="$first,$(measure "$trel" verify -ic -p "$n" "$work/pkg")"
  done
  # A run of a few milliseconds is at the mercy of the scheduler: three of them, the median counts.
  cached=$(for i in 1 2 3; do measure "$trel" verify -p "$n" "$work/pkg"; done | paste -sd,)
  python3 - "$n" "[${peer#,}]" "[${first#,}]" "[$cached]" "$before" "$(cut -d' ' -f1-3 /proc/loadavg)" <<'PY'
import json, statistics, sys
n, peer, first, cached = sys.argv[1], *(json.loads(a) for a in sys.argv[2:5])
before, after = sys.argv[5], sys.argv[6]
assert all(r["exit"] == 0 for r in peer + first + cached)
p, t = (statistics.median(r["wall"] for r in runs) for runs in (peer, first))
c = sorted(cached, key=lambda r: r["wall"])[1]
print(f"N={n}: load average {before} before, {after} after")
print(f"     openssl x{n} median {p:.3f} s {[r['wall'] for r in peer]}")
print(f"     trel verify -ic -p {n} median {t:.3f} s {[r['wall'] for r in first]}")
print(f"     ratio of medians {t / p:.2f} (goal <= 0.9), pairs {[round(b['wall'] / a['wall'], 2) for a, b in zip(peer, first)]}, "
      f"peak RSS {max(r['maxrss_kib'] for r in first) / 1024:.1f} MiB (goal < 32)")
print(f"     cached run: {c['wall']:.4f} s = {100 * c['wall'] / t:.2f}% of the hashing run (goal < 2%), "
      f"read {max(r['rchar'] for r in cached) / 1024:.1f} KiB (goal < 1024), peak RSS {c['maxrss_kib'] / 1024:.1f} MiB "
      f"(median of {[r['wall'] for r in cached]})")
PY
done
