# Sourced by the scripts that set up .venv; defines functions only.

# Sets `python` to an interpreter for .venv: $PYTHON when given, else Python 3.12 from PATH
# or from pyenv (whose python3.12 shim fails when 3.12 is not its global version), else
# any python3 of 3.11 or newer.
find_python() {
  local candidate
  local -a candidates=(python3.12 "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.12*/bin/python3.12 python3.11 python3)
  [ -z "${PYTHON:-}" ] || candidates=("$PYTHON")
  for candidate in "${candidates[@]}"; do
    if command -v "$candidate" >/dev/null 2>&1 \
      && "$candidate" -c 'import sys; sys.exit(sys.version_info < (3, 11))' >/dev/null 2>&1; then
      python=$candidate
      return 0
    fi
  done
  echo "Python 3.11 or newer is needed: none of ${candidates[*]} runs (set PYTHON to one)" >&2
  return 1
}

# Makes the venv $1 (.venv by default) in the current directory unless it is there, with an
# up-to-date pip.
make_venv() {
  local venv=${1:-.venv}
  if [ ! -x "$venv/bin/python" ]; then
    find_python
    "$python" -m venv "$venv"
  fi
  "$venv/bin/python" -m pip install -q --upgrade pip >/dev/null
}
