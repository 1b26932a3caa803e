#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the client and runs it against a
# local stand-in of the meeting service (see tools/demo.py).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
cmake --preset linux >/dev/null
cmake --build --preset linux --target k7m-voice
exec /usr/bin/python3 tools/demo.py "$@"
