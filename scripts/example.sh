#!/usr/bin/env bash
# Installs the package into .venv (made with Python 3.12 when missing), with its required
# dependencies only, and runs the example agent of examples/filesystem_agent.py.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/venv.sh

make_venv
echo "Installing orvel into .venv; the first build compiles the C++ modules, which takes a few minutes." >&2
.venv/bin/python -m pip install -q -c constraints.txt .
exec .venv/bin/python examples/filesystem_agent.py
