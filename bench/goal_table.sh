#!/usr/bin/env bash
# Runs the benchmarks of the engines side by side with the system's tools and
# prints their closing tables one after another.
# Usage: bench/goal_table.sh [build dir, default build-rel]
# Build that folder with -DCMAKE_BUILD_TYPE=Release first.
set -uo pipefail
build=${1:-build-rel}
for prog in bench/index/bench_index_trinity_bench bench/digest/digest_bench \
    bench/linux/bench_linux_file_io_bench bench/http/bench_http_transfer_bench \
    bench/core/bench_core_garbage_bench bench/core/bench_core_requests_bench \
    bench/sync/bench_sync_listing_bench bench/sync/bench_sync_state_bench \
    bench/sync/bench_sync_remote_index_bench bench/sync/bench_sync_digest_bench \
    bench/transfer/bench_transfer_transfer_bench bench/share/bench_share_operations_bench \
    bench/src/bench_src_channel_bench bench/src/bench_src_launch_bench \
    bench/e2e/bench_e2e_sync_bench; do
    if [ ! -x "$build/$prog" ]; then
        echo "missing $build/$prog" >&2
        continue
    fi
    log=$(mktemp)
    # The tables start at their title line; the benchmark lines before them
    # go to the log only.
    # The end-to-end program runs its larger case too unless told otherwise.
    VELBOX_BENCH_E2E_CASES=${VELBOX_BENCH_E2E_CASES:-files,large,edit,many} \
        "$build/$prog" >"$log" 2>&1
    awk '/^(Sync index|Digests|File layer|HTTP over|Core object|Core requests|First listing|State file|Full remote index|Digest tasks|Transfers through|Server operations|Local channel|velbox start|End to end)/{p=1} p' "$log"
    rm -f "$log"
done
