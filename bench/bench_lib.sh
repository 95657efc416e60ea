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
# machine_state prints what a figure of these machines depends on beyond the code: time since boot,
# load, how much of the memory the kernel has handed out at least once since boot (memory it
# initialises lazily, on first demand, costs a new allocation much more the first time), what is
# free and in the page cache, the transparent huge page settings for anonymous and shared
# memory, and the ceiling of the socket buffers a program sets itself (net.core.rmem_max and
# wmem_max): each peer lane asks for 64 MiB with the defaults and gets at most twice the ceiling,
# and over loopback the lanes' speed depends on it (iperf3, whose buffers the kernel sizes, does
# not); and the host's TCP congestion control (net.ipv4.tcp_congestion_control), which every
# connection that does not choose its own takes, the lanes and iperf3 alike: over loopback the
# paced one (bbr) moved a half to two thirds of what cubic moved here.
machine_state() {
  local up managed present
  up=$(cut -d' ' -f1 /proc/uptime)
  read -r managed present < <(awk '/^Node .* zone +Normal/{z=1; next} /^Node/{z=0}
    z && $1=="present"{p=$2} z && $1=="managed"{m=$2} END{print m+0, p+0}' /proc/zoneinfo)
  awk -v up="$up" -v load="$(load_avg)" -v m="$managed" -v p="$present" \
      -v thp="$(sed 's/.*\[\(.*\)\].*/\1/' /sys/kernel/mm/transparent_hugepage/enabled 2> /dev/null)" \
      -v shm="$(sed 's/.*\[\(.*\)\].*/\1/' /sys/kernel/mm/transparent_hugepage/shmem_enabled 2> /dev/null)" \
      -v rmem="$(cat /proc/sys/net/core/rmem_max 2> /dev/null)" \
      -v wmem="$(cat /proc/sys/net/core/wmem_max 2> /dev/null)" \
      -v cc="$(cat /proc/sys/net/ipv4/tcp_congestion_control 2> /dev/null)" \
      '/^MemTotal/{t=$2} /^MemFree/{f=$2} /^Cached/{c=$2} END{
        printf "machine: up %.0f s, load %s, %d cores, memory %.1f GiB (normal zone initialised %.1f of %.1f GiB since boot), free %.1f GiB, page cache %.1f GiB, THP %s, shmem THP %s, socket buffer ceiling rmem_max %s / wmem_max %s bytes, TCP congestion control %s\n",
          up, load, '"$(nproc)"', t/1048576, m*4/1048576, p*4/1048576, f/1048576, c/1048576, thp, shm, rmem, wmem, cc}' /proc/meminfo
}

# tcp_retransmitted prints the host's count of retransmitted TCP segments so far (RetransSegs of
# /proc/net/snmp). Over loopback nothing is lost: a segment is resent when the receiving side saw
# later ones first (the kernel counts that as reordering), and the connection then recovers as
# from a loss. The difference around a run tells how often its connections did.
tcp_retransmitted() {
  awk '/^Tcp:/ && !h {for (i = 2; i <= NF; i++) if ($i == "RetransSegs") col = i; h = 1; next}
    /^Tcp:/ {print $col}' /proc/net/snmp
}
