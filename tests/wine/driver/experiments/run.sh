#!/usr/bin/env bash
# Builds sock_handover.exe and runs every combination under Wine in a scratch prefix of its own,
# inside a loopback-only network namespace (scripts/netns-run). Usage: run.sh [OUT-DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../../.." && pwd)
out=${1:-/tmp/sock-handover}
mkdir -p "$out"
x86_64-w64-mingw32-g++-posix -std=c++17 -O1 -static -o "$out/sock_handover.exe" "$here/sock_handover.cpp" -lws2_32
export WINEPREFIX="$out/prefix" WINEDEBUG=-all
cat > "$out/all.sh" <<INNER
set -u
cd "$out"
wineboot -i >/dev/null 2>&1
for method in dup inherit inheritlist wsadup; do
  for create in plain wsa0 ovl ovlnoinh; do
    for child in nostartup startup; do
      timeout 60 wine ./sock_handover.exe \$method \$create \$child 2>&1 | tr -d '\r' | grep -v '^$' || true
    done
  done
done
wineserver -k
INNER
bash "$root/scripts/netns-run" bash "$out/all.sh"
