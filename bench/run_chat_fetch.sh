#!/usr/bin/env bash
# Chat replay fetch: fetch_twitch_chat (bench/bench_chat_fetch) paging a synthetic replay from a
# fake GraphQL service on 127.0.0.1 (pages of PAGE messages, as many as the real service gives,
# 20 messages a second) and writing it as JSON lines, against the reference, Python's
# http.client and json doing the same paging and writing, on the same server. 200,000 messages
# RUNS times each (default 3), interleaved, then our peak memory at 0 (the libraries alone),
# 25,000, 50,000, 100,000 and 200,000 messages, which must stay flat. Prints the medians, the
# ratios and the memory figures.
#   [BUILD=build] [RUNS=3] [PAGE=60] bench/run_chat_fetch.sh
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."
build=${BUILD:-build}
runs=${RUNS:-3}
page=${PAGE:-60}
bin="$build/bench/bench_chat_fetch"
[ -x "$bin" ] || cmake --build "$build" --target bench_chat_fetch

work=$(mktemp -d)
server_pid=""
cleanup() {
    if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

"$bin" serve "$page" 20 > "$work/port" &
server_pid=$!
for _ in $(seq 100); do grep -q '^port ' "$work/port" 2>/dev/null && break; sleep 0.05; done
port=$(awk '/^port/ {print $2}' "$work/port")
base="http://127.0.0.1:$port/gql"

reference='
import http.client, json, sys
host, port, path, out = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
conn = http.client.HTTPConnection(host, port)
offset, prev, f = 0, set(), open(out, "w")
while True:
    body = json.dumps([{"operationName": "VideoCommentsByOffsetOrCursor",
        "variables": {"videoID": "2311425848", "contentOffsetSeconds": offset},
        "extensions": {"persistedQuery": {"version": 1, "sha256Hash": "x"}}}])
    conn.request("POST", path, body, {"Content-Type": "application/json"})
    c = json.loads(conn.getresponse().read())[0]["data"]["video"]["comments"]
    cur, last = set(), -1
    for e in c["edges"]:
        n = e["node"]; i = n["id"]
        if i in cur or i in prev: cur.add(i); continue
        cur.add(i); last = max(last, n["contentOffsetSeconds"])
        f.write(json.dumps({"_id": i, "content_offset_seconds": n["contentOffsetSeconds"],
            "commenter": {"display_name": n["commenter"]["displayName"], "name": n["commenter"]["login"]},
            "message": {"body": "".join(x["text"] for x in n["message"]["fragments"])}}) + "\n")
    prev = cur
    if not c["edges"] or not c["pageInfo"]["hasNextPage"]: break
    offset = last if last > offset else offset + 1
'

# Runs a command under /usr/bin/time -v; prints "<wall seconds> <max RSS MB> <CPU seconds>".
# On a shared machine the CPU time (user + system) is the steadier figure.
measure() {
    /usr/bin/time -v "$@" > "$work/out" 2> "$work/time"
    awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, p, ":"); s = (n == 3) ? p[1]*3600 + p[2]*60 + p[3] : p[1]*60 + p[2]}
                /User time/ {c += $2} /System time/ {c += $2}
                /Maximum resident set size/ {m = $2 / 1024} END {printf "%.3f %.1f %.3f\n", s, m, c}' "$work/time"
}

n=200000
ours=() ref=() ours_cpu=() ref_cpu=() rss=""
for i in $(seq "$runs"); do
    read -r t m c < <(measure python3 -c "$reference" 127.0.0.1 "$port" "/gql/$n" "$work/ref.json")
    ref+=("$t"); ref_cpu+=("$c"); ref_rss=$m
    read -r t m c < <(measure "$bin" fetch "$base/$n" "$work/ours.json" $((n / 20 + 1)))
    ours+=("$t"); ours_cpu+=("$c"); rss=$m
    printf 'run %d: reference %.3f s (CPU %.2f s), ours %.3f s (CPU %.2f s, peak %s MB)\n' \
        "$i" "${ref[-1]}" "${ref_cpu[-1]}" "${ours[-1]}" "${ours_cpu[-1]}" "$rss"
done
lines=$(wc -l < "$work/ours.json")
ref_lines=$(wc -l < "$work/ref.json")
pages=$(awk '/^pages/ {print $2}' "$work/out")
size_mb=$(awk -v b="$(stat -c %s "$work/ours.json")" 'BEGIN {printf "%.1f", b / 1048576}')

median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
m_ref=$(median "${ref[@]}")
m_ours=$(median "${ours[@]}")
printf 'chat replay: %d messages in %s pages of %d, %s MB written (reference wrote %d lines)\n' \
    "$lines" "$pages" "$page" "$size_mb" "$ref_lines"
c_ref=$(median "${ref_cpu[@]}")
c_ours=$(median "${ours_cpu[@]}")
printf 'median of %d runs, wall: reference %.3f s, fetch_twitch_chat %.3f s, ratio %.2fx\n' \
    "$runs" "$m_ref" "$m_ours" "$(awk -v a="$m_ref" -v b="$m_ours" 'BEGIN {print a / b}')"
printf 'median of %d runs, CPU: reference %.2f s, fetch_twitch_chat %.2f s, ratio %.2fx\n' \
    "$runs" "$c_ref" "$c_ours" "$(awk -v a="$c_ref" -v b="$c_ours" 'BEGIN {print a / b}')"
printf 'peak resident memory at %d messages: reference %s MB, ours %s MB\n' "$n" "$ref_rss" "$rss"
printf 'our peak resident memory by number of messages:'
for k in 0 25000 50000 100000 200000; do
    read -r t m c < <(measure "$bin" fetch "$base/$k" "$work/ours.json" $((k / 20 + 1)))
    printf ' %d: %s MB (%.2f s);' "$k" "$m" "$t"
done
echo
