# Shared by every comparison script (read_bench_lib.sh and iperf_bench_lib.sh source it). With
# MG_BENCH_CPUS (a taskset list, e.g. 4-7) the array pin holds the prefix that pins a measured
# command to those cores; with MG_BENCH_RT=1 (root) it also runs the command, and everything it
# starts, under the real-time FIFO policy, so that a shared machine's other work does not take
# its cores (the kernel's real-time throttling still leaves the rest 5%); load_avg prints the
# 1/5/15-minute load averages, which every script prints beside its figures. The comparisons of
# two hosts over loopback may give each side cores of its own: MG_BENCH_CPUS_A for the sending
# side (pin_a), MG_BENCH_CPUS_B for the receiving side (pin_b); unset, a side takes pin.
pin=()
[ -n "${MG_BENCH_CPUS:-}" ] && pin=(taskset -c "$MG_BENCH_CPUS")
rt=()
[ "${MG_BENCH_RT:-0}" = 1 ] && rt=(chrt -f 10)
pin_a=("${pin[@]}" "${rt[@]}")
pin_b=("${pin[@]}" "${rt[@]}")
[ -n "${MG_BENCH_CPUS_A:-}" ] && pin_a=(taskset -c "$MG_BENCH_CPUS_A" "${rt[@]}")
[ -n "${MG_BENCH_CPUS_B:-}" ] && pin_b=(taskset -c "$MG_BENCH_CPUS_B" "${rt[@]}")
pin+=("${rt[@]}")
load_avg() { cut -d' ' -f1-3 /proc/loadavg; }
