#!/usr/bin/env bash
# Builds the package into .venv (made with Python 3.12 when missing) and runs every test.
# Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/venv.sh

make_venv
.venv/bin/python -m pip install -q -c constraints.txt ".[test]"
exec .venv/bin/python -m pytest "$@"
