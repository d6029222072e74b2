# Sourced by the example jobs (example/run_*.sh) with the job's own
# arguments: [driver] [output directory].
#
# Sets here (this folder), top (the clone), driver (an absolute path) and
# out (the output directory, made and absolute; a new temporary one when not
# given), t (THREADS, default 2) and ref (the example reference).  Without a
# driver argument (or $DRIVER) the driver is that of scripts/example.sh's
# release build (build-release/), else that of scripts/build.sh (build/),
# else the one on the PATH.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/.." && pwd)
driver=${1:-${DRIVER:-}}
if [ -z "$driver" ]; then
  for candidate in "$top/build-release/variant/driver" "$top/build/variant/driver" "$(command -v driver || true)"; do
    if [ -n "$candidate" ] && [ -x "$candidate" ]; then driver=$candidate; break; fi
  done
  [ -n "$driver" ] || { echo "driver not found: build it with scripts/build.sh (or scripts/example.sh), or name it: $0 path/to/driver" >&2; exit 1; }
fi
[ -x "$driver" ] || { echo "driver not found: $driver" >&2; exit 1; }
driver=$(cd "$(dirname "$driver")" && pwd)/$(basename "$driver")
out=${2:-$(mktemp -d)}
mkdir -p "$out"
out=$(cd "$out" && pwd)
t=${THREADS:-2}
ref=$here/ref.fa

# start_steps: works in $out from here on and empties $out/driver.log, where
# step keeps the driver's messages.
start_steps() {
  cd "$out"
  log=$out/driver.log
  : > "$log"
}

# step TITLE COMMAND...: prints "== TITLE" (nothing for an empty title) and
# runs the command; a failure shows the end of driver.log and ends the job.
step() {
  [ -z "$1" ] || echo "== $1"
  shift
  "$@" >> "$log" 2>&1 || { echo "example: failed: $*" >&2; tail -n 20 "$log" >&2; exit 1; }
}
