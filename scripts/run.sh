#!/usr/bin/env bash
# Builds the appliance and starts the lighting state service on ./data inside
# this checkout. Stop it with Ctrl-C.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

"$root/scripts/install-deps.sh"

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j2 --target lumivar

data="$root/data"
echo
echo "Lighting state service"
echo "  data directory:  $data"
echo "  control socket:  $data/lighting/control.sock"
echo "  control key:     $data/lighting/control-key"
echo "Clients present the key as \"Authorization: Bearer <key>\"; only the user running the service can use the socket or read the key."
echo "Log lines follow; press Ctrl-C to stop."
echo
exec "$root/build/lumivar" --data-dir "$data"
