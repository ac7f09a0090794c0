#!/bin/bash
# The demo with one of its ports taken: it says so at once, naming the
# demo's own variables, before it builds anything.
# usage: demo_ports_test.sh PATH-TO-KESTROVA   (the tool is not used)
source "$(dirname "$0")/lib/preamble.sh" "$@"

port=$(free_port $((20000 + RANDOM % 20000)))
python3 -c 'import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(8); time.sleep(300)' "$port" &
holder=$!
on_exit "kill $holder 2>/dev/null"
# Without the port taken the demo would build and run: nothing more then.
retry_for 60 port_open "$port" || { fail "the port holder did not start"; finish "demo ports"; }
other=$(free_port $((port + 1)))

for which in origin cdn; do
  if [ "$which" = origin ]; then ports=("KESTROVA_DEMO_ORIGIN_PORT=$port" "KESTROVA_DEMO_CDN_PORT=$other")
  else ports=("KESTROVA_DEMO_ORIGIN_PORT=$other" "KESTROVA_DEMO_CDN_PORT=$port"); fi
  expect 1 "" "error: port $port is taken already; choose others \\(KESTROVA_DEMO_ORIGIN_PORT / KESTROVA_DEMO_CDN_PORT\\)" -- \
    env "${ports[@]}" KESTROVA_BUILD_ROOT="$work/build-$which" "$repo/scripts/demo"
  [ -e "$work/build-$which/native" ] && fail "the demo built before it looked at its ports"
done

finish "demo ports"
