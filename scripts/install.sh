#!/usr/bin/env bash
# Installs what a fresh machine lacks and builds and installs the four
# packages into a virtual environment.
#
#   PY=$(bash scripts/install.sh [extra pip arguments for the project])
#
# The interpreter is $PYTHON (default: python3). When it runs inside a virtual
# environment (an activated one, say), everything goes there; otherwise into
# the project's own environment for that interpreter, .venv/<version>/, made
# on first use. The path of the environment's python is the one line printed
# on standard output; everything else goes to standard error.
#
# System packages are installed with apt-get only when missing; without root
# the script prints the apt-get line to run and stops.
set -euo pipefail
cd "$(dirname "$0")/.."
exec 3>&1 1>&2

# ---- what the project needs (one entry a line) -----------------------------
APT_PACKAGES=(
  g++
  libleveldb-dev
  firefox-esr
)
# Python packages: requirements-dev.txt.

BASE=${PYTHON:-python3}
if ! command -v "$BASE" >/dev/null; then
  echo "install.sh: no interpreter '$BASE' (set PYTHON to a CPython 3.8 or newer)" >&2
  exit 1
fi

# ---- system packages -----------------------------------------------------------
need_apt=()
if command -v dpkg >/dev/null; then
  for pkg in "${APT_PACKAGES[@]}"; do
    dpkg -s "$pkg" >/dev/null 2>&1 || need_apt+=("$pkg")
  done
  # Debian's own interpreter comes without venv and headers; pyenv's and
  # other self-built ones carry both.
  "$BASE" -c 'import ensurepip, venv' >/dev/null 2>&1 || need_apt+=(python3-venv)
  "$BASE" -c 'import os, sys, sysconfig
sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))' \
    || need_apt+=(python3-dev)
else
  echo "install.sh: no dpkg here; make sure these are installed: ${APT_PACKAGES[*]}" \
       "and the interpreter's venv module and headers" >&2
fi
if [ ${#need_apt[@]} -gt 0 ]; then
  line="apt-get install -y ${need_apt[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "install.sh: missing system packages: ${need_apt[*]}" >&2
    echo "Install them as root, then run this again:" >&2
    echo "  sudo apt-get update && sudo $line" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  $line -qq
fi

# ---- the virtual environment ------------------------------------------------------
in_venv=$("$BASE" -c 'import sys; print(int(sys.prefix != sys.base_prefix))')
if [ "$in_venv" = 1 ]; then
  PY=$("$BASE" -c 'import sys; print(sys.executable)')
else
  version=$("$BASE" -c 'import platform; print(platform.python_version())')
  prefix=$("$BASE" -c 'import sys; print(sys.prefix)')
  venv=".venv/$version"
  PY="$PWD/$venv/bin/python"
  # Remade when missing, broken, or made by another interpreter of the same version.
  if [ "$("$PY" -c 'import sys; print(sys.base_prefix)' 2>/dev/null)" != "$prefix" ]; then
    rm -rf "$venv"
    "$BASE" -m venv "$venv"
  fi
fi

# ---- Python packages and the project ----------------------------------------------
"$PY" -m pip install -q --disable-pip-version-check -r requirements-dev.txt
"$PY" -m pip install -q --disable-pip-version-check --no-build-isolation "$@" .
echo "$PY" >&3
