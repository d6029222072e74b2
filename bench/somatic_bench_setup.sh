# Sourced by the somatic callers' benchmarks: reads their shared arguments
# (DIR GENOME_MB THREADS TUMOR_COV NORMAL_COV PURITY), simulates the pair
# with bench/simulate_somatic.sh and defines timed LABEL COMMAND..., which
# prints the command's wall time, peak memory and CPU time and leaves its seconds in
# $dir/last.txt (CPU seconds in $dir/last_cpu.txt).
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$top/bench/lib.sh"
dir=${1:-/tmp/ravelith_somatic}
mb=${2:-2}
threads=${3:-8}
tcov=${4:-60}
ncov=${5:-30}
purity=${6:-1.0}
driver=${DRIVER:-$top/build/variant/driver}
[ -x "$driver" ] || { echo "no driver at $driver (build first)" >&2; exit 1; }
"$top/bench/simulate_somatic.sh" "$dir" "$mb" "$tcov" "$ncov" "$purity" "$threads"

timed() {
  local label=$1; shift
  /usr/bin/time -f "%e %M %U %S" -o "$dir/time.txt" "$@" >/dev/null 2>"$dir/err.txt" || {
    cat "$dir/err.txt" >&2; echo "$label failed" >&2; exit 1; }
  read -r secs kb user sys < "$dir/time.txt"
  # CPU seconds beside the wall time: on a shared machine the wall time
  # follows the load, the CPU time much less.
  printf '%-34s %8.2f s %8d MB %8.2f s cpu\n' "$label:" "$secs" $(( kb / 1024 )) "$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')"
  echo "$secs" > "$dir/last.txt"
  awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }' > "$dir/last_cpu.txt"
}
