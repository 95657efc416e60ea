# Shared by every comparison script (read_bench_lib.sh and iperf_bench_lib.sh source it). With
# MG_BENCH_CPUS (a taskset list, e.g. 4-7) the array pin holds the prefix that pins a measured
# command to those cores; with MG_BENCH_RT=1 (root) it also runs the command, and everything it
# starts, under the real-time FIFO policy, so that a shared machine's other work does not take
# its cores (the kernel's real-time throttling still leaves the rest 5%); load_avg prints the
# 1/5/15-minute load averages, which every script prints beside its figures.
pin=()
[ -n "${MG_BENCH_CPUS:-}" ] && pin=(taskset -c "$MG_BENCH_CPUS")
[ "${MG_BENCH_RT:-0}" = 1 ] && pin+=(chrt -f 10)
load_avg() { cut -d' ' -f1-3 /proc/loadavg; }
