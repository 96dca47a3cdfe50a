#!/usr/bin/env bash
# Builds the appliance and starts the lighting state service and the web
# service on ./data inside this checkout, with the desk on loopback port 8080.
# Once both are ready it prints the desk address and the control key.
# Ctrl-C stops both.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

"$root/scripts/install-deps.sh"

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j2 --target lumivar

bin="$root/build/lumivar"
data="$root/data"
listen="127.0.0.1:8080"
logs="$(mktemp -d)"
pids=()

stop_all() {
  trap - EXIT INT TERM
  local pid
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$logs"
}
trap stop_all EXIT
trap 'exit 130' INT TERM

# Starts a process in the background with its log on the terminal and in a
# file, so readiness can be seen from its log line. The copying tee ignores
# Ctrl-C so that it outlives the service and the last log lines still arrive.
start() {
  local name="$1"
  shift
  "$@" > >(trap '' INT TERM; exec tee "$logs/$name.log") 2>&1 &
  pids+=("$!")
}

# Waits until the log of the process shows the event; fails when the process
# ends first or after 30 s.
await() {
  local name="$1" event="$2" pid="$3" i
  for ((i = 0; i < 300; i++)); do
    if grep -q "\"msg\":\"$event\"" "$logs/$name.log" 2>/dev/null; then
      return 0
    fi
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "run.sh: the $name process stopped before it was ready (see its log above)" >&2
      return 1
    fi
    sleep 0.1
  done
  echo "run.sh: the $name process was not ready after 30 s" >&2
  return 1
}

start lighting "$bin" --data-dir "$data"
await lighting "bootstrap.ready" "${pids[0]}"
start web "$bin" --web --listen "$listen" --data-dir "$data"
await web "web.ready" "${pids[1]}"

key="$(cat "$data/lighting/control-key")"
echo
echo "Lumivar is running (data directory $data)"
echo "  desk:         http://$listen/"
echo "  control key:  $key"
echo "The desk asks for the key once; programs send it as \"Authorization: Bearer <key>\"."
echo "Press Ctrl-C to stop both services."
echo

# Runs until Ctrl-C (which reaches both services as well) or until either
# service ends by itself.
interrupted=0
trap 'interrupted=1' INT TERM
wait -n "${pids[@]}" || true
if ((interrupted)); then
  exit 0
fi
echo "run.sh: a service stopped; stopping the other" >&2
exit 1
