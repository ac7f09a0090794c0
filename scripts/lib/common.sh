# Shared settings of the build, test and demo scripts. Source it; it defines
# no behaviour of its own beyond these variables and helpers.
#
#   KESTROVA_REPO        the repository (set from this file's location)
#   KESTROVA_BUILD_ROOT  where every build folder, the Wine prefix and the
#                        test servers' state live (default: <repo>/build)
#   KESTROVA_JOBS        parallel build and test jobs (default: all cores)

KESTROVA_REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
KESTROVA_BUILD_ROOT=${KESTROVA_BUILD_ROOT:-$KESTROVA_REPO/build}
case $KESTROVA_BUILD_ROOT in
  /*) ;;
  *) KESTROVA_BUILD_ROOT=$KESTROVA_REPO/$KESTROVA_BUILD_ROOT ;;
esac
KESTROVA_BUILD_ROOT=${KESTROVA_BUILD_ROOT%/}
KESTROVA_JOBS=${KESTROVA_JOBS:-$(nproc 2>/dev/null || echo 2)}
export KESTROVA_REPO KESTROVA_BUILD_ROOT KESTROVA_JOBS

say() { printf '==> %s\n' "$*" >&2; }
warn() { printf 'warning: %s\n' "$*" >&2; }
die() { printf 'error: %s\n' "$*" >&2; exit 1; }

# Waits up to $1 seconds (tenths allowed) for the command that follows to
# succeed; returns 1 on time-out.
retry_for() {
  local limit=$1; shift
  local deadline=$(( $(date +%s%N) / 1000000 + ${limit%.*} * 1000 ))
  while true; do
    if "$@"; then return 0; fi
    if (( $(date +%s%N) / 1000000 >= deadline )); then return 1; fi
    sleep 0.1
  done
}

# A loopback TCP port that nothing listens on, starting the search at $1.
free_port() {
  local port=${1:-20000}
  while (( port < 65000 )); do
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
    port=$((port + 1))
  done
  return 1
}

# True when something accepts connections on 127.0.0.1:$1.
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Stops a process we started, by its id: TERM, then KILL after $2 seconds.
stop_pid() {
  local pid=$1 grace=${2:-5}
  [[ -n $pid ]] || return 0
  kill -0 "$pid" 2>/dev/null || return 0
  kill "$pid" 2>/dev/null || true
  local i
  for ((i = 0; i < grace * 10; i++)); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
}

# kestrova_keygen TOOL FILE: a new signing key in FILE (owner-only, for tests
# and the demo, so without a passphrase); prints the public key text.
kestrova_keygen() {
  local tool=$1 file=$2
  "$tool" keygen --no-passphrase --out "$file" </dev/null
}

# kestrova_key_usable TOOL FILE: TOOL can sign with the key in FILE (a key
# kept from an earlier run may be of a format the tool no longer reads).
kestrova_key_usable() {
  local tool=$1 file=$2 dir rc
  [[ -f $file ]] || return 1
  dir=$(mktemp -d) || return 1
  echo '{}' >"$dir/payload.json"
  "$tool" sign --key "$file" "$dir/payload.json" "$dir/envelope.json" </dev/null >/dev/null 2>&1
  rc=$?
  rm -rf "$dir"
  return "$rc"
}

# renice_tree NICE PID: gives a process we started and everything it started
# the niceness NICE (what they start from then on inherits it). Raising the
# priority needs root; without it they keep theirs.
renice_tree() {
  local nice=$1 pid=$2 child
  renice -n "$nice" -p "$pid" >/dev/null 2>&1 || true
  for child in $(ps -o pid= --ppid "$pid" 2>/dev/null); do
    renice_tree "$nice" "$child"
  done
}

# kill_tree PID: stops a process we started and everything it started, by
# their ids, children first.
kill_tree() {
  local pid=$1 child
  for child in $(ps -o pid= --ppid "$pid" 2>/dev/null); do
    kill_tree "$child"
  done
  kill "$pid" 2>/dev/null || true
}
