#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the client and runs it against a
# local stand-in of the meeting service (see tools/demo.py).
set -euo pipefail
cd "$(dirname "$0")/.."
for arg in "$@"; do
  case "$arg" in
    -h|--help)
      cat <<'USAGE'
usage: tools/run-demo.sh [--client PATH] [--screenshot PATH]

Installs the Debian packages the client needs (tools/install-deps.sh, with
apt), builds the Linux client (cmake --preset linux) and runs it against a
local stand-in of the meeting service over HTTPS. With a display the client
opens on it; without one it runs on a private Xvfb beside a tray host and
saves a screenshot with its tray menu open (default build/demo.png). The
options go to tools/demo.py.
USAGE
      exit 0 ;;
  esac
done
tools/install-deps.sh
cmake --preset linux >/dev/null
cmake --build --preset linux --target k7m-voice
exec /usr/bin/python3 tools/demo.py "$@"
