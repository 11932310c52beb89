#!/usr/bin/env bash
# Installs what a fresh machine lacks and builds and installs the four
# packages into a virtual environment.
#
#   PY=$(bash scripts/install.sh [--core] [extra pip arguments for the project])
#
# --core installs only what building and running the packages needs (the
# compiler, LevelDB's headers for plyvel, the build tools): enough for the
# outline condenser and the stores. Without it, everything for development
# comes too: Firefox ESR for the rendering, and the test, benchmark and web
# packages (requirements-dev.txt).
#
# The interpreter is $PYTHON (default: python3). When it runs inside a virtual
# environment (an activated one, say), everything goes there; otherwise into
# the project's own environment for that interpreter, .venv/<version>/, made
# on first use. The path of the environment's python is the one line printed
# on standard output; everything else (one line per long step, then what the
# tools print) goes to standard error.
#
# System packages are installed with apt-get only when missing; without root
# the script prints the apt-get line to run and stops.
set -euo pipefail
cd "$(dirname "$0")/.."
exec 3>&1 1>&2

say() { echo "install.sh: $*" >&2; }

# ---- what the project needs (one entry a line) -----------------------------
CORE_APT_PACKAGES=(
  g++
  libleveldb-dev
)
DEV_APT_PACKAGES=(
  firefox-esr
)
# Python packages: requirements-build.txt (--core), requirements-dev.txt.

core=0
if [ "${1:-}" = --core ]; then core=1; shift; fi
APT_PACKAGES=("${CORE_APT_PACKAGES[@]}")
REQUIREMENTS=requirements-build.txt
if [ "$core" = 0 ]; then
  APT_PACKAGES+=("${DEV_APT_PACKAGES[@]}")
  REQUIREMENTS=requirements-dev.txt
fi

BASE=${PYTHON:-python3}
# Whether the interpreter runs, not whether its name exists: a pyenv shim
# exists for every installed version but runs only the selected ones.
if ! why=$("$BASE" -c 'import sys; sys.exit(sys.version_info < (3, 8))' 2>&1); then
  say "the interpreter '$BASE' does not run here${why:+ (${why%%$'\n'*})}."
  found=$(ls -d "${PYENV_ROOT:-$HOME/.pyenv}"/versions/*/bin/"$(basename "$BASE")" 2>/dev/null \
          | sort -V | tail -n 1 || true)
  if [ -n "$found" ]; then
    say "pyenv has it but has not selected it; run: PYTHON=$found bash $0"
  else
    say "set PYTHON to a CPython 3.8 or newer that runs, e.g. PYTHON=/usr/bin/python3"
  fi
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
  say "installing system packages: ${need_apt[*]} (apt-get, a minute or more)"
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
    say "making the virtual environment $venv"
    rm -rf "$venv"
    "$BASE" -m venv "$venv"
  fi
fi

# ---- Python packages and the project ----------------------------------------------
say "installing the Python packages of $REQUIREMENTS into $(dirname "$(dirname "$PY")")"
"$PY" -m pip install -q --disable-pip-version-check -r "$REQUIREMENTS"
say "building and installing the four packages (C++ build, about a minute the first time)"
"$PY" -m pip install -q --disable-pip-version-check --no-build-isolation "$@" .
echo "$PY" >&3
