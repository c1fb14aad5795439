#!/usr/bin/env bash
# Installs what is missing, builds, and runs the desktop client.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/build.sh default

exec build/default/app/kestrova-vpn-client "$@"
