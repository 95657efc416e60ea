# Shared by the read comparisons: source it after setting $file (the file every reader reads) and
# $rounds. Sets $cold (1 when the page cache can be dropped, i.e. as root; MG_BENCH_WARM=1 keeps
# it warm) and defines reset_cache (drop the cache, or warm it when it cannot be dropped) and best
# (the largest number printed by $rounds runs of a command); and bench_lib.sh's pin and load_avg.
source "$(dirname "${BASH_SOURCE[0]}")/bench_lib.sh"
cold=0
if [ "${MG_BENCH_WARM:-0}" != 1 ] && [ "$(id -u)" -eq 0 ] &&
  echo 3 > /proc/sys/vm/drop_caches 2>/dev/null; then
  cold=1
fi
reset_cache() {
  if [ "$cold" -eq 1 ]; then sync; echo 3 > /proc/sys/vm/drop_caches; else cat "$file" > /dev/null; fi
}
best() {
  local top=0 r
  for _ in $(seq "$rounds"); do
    r=$("$@")
    top=$(python3 -c "print(max($top, $r))")
  done
  echo "$top"
}
