#!/usr/bin/env bash
# Builds the package into .venv (made with Python 3.12 when missing) with the `test` extra,
# which brings every optional extra and the test tools, and runs every test. Extra arguments
# go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/venv.sh

make_venv

# The warehouse-connection tests start a PostgreSQL server of their own: on a fresh Debian
# machine, as root, install the server programs when they are missing.
if ! command -v initdb >/dev/null 2>&1 && ! ls /usr/lib/postgresql/*/bin/initdb >/dev/null 2>&1 \
  && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  apt-get update -qq >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq postgresql >/dev/null
fi
.venv/bin/python -m pip install -q -c constraints.txt ".[test]"
exec .venv/bin/python -m pytest "$@"
