#!/usr/bin/env bash
# Installs what is missing, builds, makes a demo kit and starts the wizard on it.
set -euo pipefail
cd "$(dirname "$0")"
tools/install_deps.sh
tools/build.sh
if [ ! -x build/vornsetup ]; then
  echo "The wizard (build/vornsetup) is not built yet."
  exit 0
fi
exec tools/demo.sh "$@"
