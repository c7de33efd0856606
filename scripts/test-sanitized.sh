#!/usr/bin/env bash
# Builds the package with AddressSanitizer and UndefinedBehaviorSanitizer into .venv-sanitized
# (build files in build/sanitized, apart from the ordinary build) and runs every test under
# them. Fails when a test fails or when a sanitizer reports anything, in the test process or
# in any process it started. Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/venv.sh
venv=.venv-sanitized
make_venv $venv
$venv/bin/python -m pip install -q -c constraints.txt -Cbuild-dir=build/sanitized \
  -Ccmake.define.ORVEL_SANITIZE=ON ".[test]"

# The interpreter is not built with the sanitizers, so their runtimes go in first; CPython's
# own allocator would hide heap faults from ASan. CPython leaks at exit by design, hence no
# leak check. ORVEL_SANITIZED=1 lets a test that cannot run under the sanitizers skip itself
# (none needs to today).
compiler=${CXX:-c++}
preload=""
for lib in libasan.so libstdc++.so; do
  path=$("$compiler" -print-file-name=$lib)
  [ -f "$path" ] || { echo "$compiler does not know $lib" >&2; exit 1; }
  preload="$preload $path"
done
reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
status=0
LD_PRELOAD="${preload# }" PYTHONMALLOC=malloc ORVEL_SANITIZED=1 \
  ASAN_OPTIONS="detect_leaks=0:log_path=$reports/asan" \
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan" \
  $venv/bin/python -m pytest -p no:cacheprovider "$@" || status=$?

# A report from a child process whose failure a test expected would pass unseen otherwise.
if compgen -G "$reports/*" >/dev/null; then
  echo "Sanitizer reports:" >&2
  cat "$reports"/* >&2
  exit 1
fi
exit $status
