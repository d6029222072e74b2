# Sourced by the bench and simulation scripts.

# require_tools NAME...: ends the script with a message when a command (or
# an executable path such as /usr/bin/time) is missing.
require_tools() {
  local t
  for t in "$@"; do
    command -v "$t" >/dev/null || { echo "missing $t (scripts/setup.sh installs it)" >&2; exit 1; }
  done
}

# require_driver PATH: ends the script when the driver is not built.
require_driver() {
  [ -x "$1" ] || { echo "no driver at $1 (build first)" >&2; exit 1; }
}

# timed LABEL COMMAND...: runs the command
# (its output discarded, its messages kept in $dir/err.txt and shown when it
# fails, which ends the script), prints "<label>: <s> s wall <s> s cpu <MB> MB"
# with the label padded to $TIMED_WIDTH (default 44) and leaves
# "<wall> <cpu> <peak MB>" in $dir/last.txt.
timed() {
  local label=$1; shift
  /usr/bin/time -f "%e %M %U %S" -o "$dir/time.txt" "$@" >/dev/null 2>"$dir/err.txt" || {
    cat "$dir/err.txt" >&2; echo "$label failed" >&2; exit 1; }
  local secs kb user sys cpu
  read -r secs kb user sys < "$dir/time.txt"
  cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')
  printf "%-${TIMED_WIDTH:-44}s %8.2f s wall %8.2f s cpu %6d MB\n" "$label:" "$secs" "$cpu" $(( kb / 1024 ))
  echo "$secs $cpu $(( kb / 1024 ))" > "$dir/last.txt"
}
