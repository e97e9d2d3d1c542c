#!/usr/bin/env bash
# Runs every benchmark script (bench/run_*.sh) in turn. Each compares our code with a reference
# command in the same run and prints ratios of medians.
set -euo pipefail
cd "$(dirname "$0")/.."
for script in bench/run_*.sh; do
    [ -e "$script" ] || continue
    echo "== $script"
    bash "$script"
done
