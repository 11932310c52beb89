#!/usr/bin/env bash
# Installs what a fresh machine lacks (system packages with apt-get, Python
# packages with pip) and builds and installs the four packages.
# Extra arguments are passed to the final `pip install` of the project.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}

need_apt=()
for pkg in g++ cmake ninja-build libleveldb-dev firefox-esr; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need_apt+=("$pkg")
done
if [ ${#need_apt[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${need_apt[@]}"
fi

"$PY" -m pip install -q --disable-pip-version-check -r requirements-dev.txt
"$PY" -m pip install -q --disable-pip-version-check --no-build-isolation "$@" .
