# Shared by the loopback network comparisons: source it after setting $total (bytes to move) and $out
# (a scratch directory), with a pids array the caller's cleanup kills. Defines iperf_gib_s K:
# K iperf3 pairs on loopback, each moving total / K bytes; throughput = total / slowest client;
# and bench_lib.sh's pin and load_avg. The clients run under the array iperf_client_pin and the
# servers under iperf_server_pin, both pin unless the caller sets them (a comparison of two
# hosts' sides on cores of their own sets them to bench_lib.sh's pin_a and pin_b).
source "$(dirname "${BASH_SOURCE[0]}")/bench_lib.sh"
iperf_client_pin=("${pin[@]}")
iperf_server_pin=("${pin[@]}")
iperf_gib_s() {
  local k=$1
  local base=$((52000 + RANDOM % 8000)) per=$((total / k))
  pids=()
  for i in $(seq 0 $((k - 1))); do
    "${iperf_server_pin[@]}" iperf3 -s -1 -B 127.0.0.1 -p $((base + i)) > /dev/null 2>&1 &
    pids+=($!)
  done
  sleep 0.5  # let the servers bind; the clients retry below if one is not up yet
  local start end
  start=$(date +%s.%N)
  for i in $(seq 0 $((k - 1))); do
    (for try in 1 2 3 4 5; do
       "${iperf_client_pin[@]}" iperf3 -c 127.0.0.1 -p $((base + i)) -n "$per" -J > "$out/iperf.$i.json" 2>&1 && break
       sleep 0.2
     done) &
  done
  wait
  end=$(date +%s.%N)
  pids=()
  python3 -c "print($total / ($end - $start) / 2**30)"
}
