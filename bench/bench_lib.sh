# Shared by every comparison script (read_bench_lib.sh and iperf_bench_lib.sh source it). With
# MG_BENCH_CPUS (a taskset list, e.g. 4-7) the array pin holds the prefix that pins a measured
# command to those cores; load_avg prints the 1/5/15-minute load averages, which every script
# prints beside its figures (the machine may be shared).
pin=()
[ -n "${MG_BENCH_CPUS:-}" ] && pin=(taskset -c "$MG_BENCH_CPUS")
load_avg() { cut -d' ' -f1-3 /proc/loadavg; }
