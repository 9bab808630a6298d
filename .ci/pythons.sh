# Finds interpreters for the CI scripts (sourced, not run).

# An interpreter of version $1 (e.g. 3.8) that runs, from PATH or pyenv; prints nothing when there is none.
find_python() {
  local candidate
  for candidate in "python$1" "${PYENV_ROOT:-$HOME/.pyenv}/versions/$1".*/bin/"python$1"; do
    if "$candidate" -c "" >/dev/null 2>&1; then command -v "$candidate"; return; fi
  done
}

# The newest Python 3 found by find_python.
newest_python() {
  local minor found=""
  for minor in $(seq 20 -1 9); do
    if [ -z "$found" ]; then found=$(find_python "3.$minor"); fi
  done
  echo "$found"
}

# The major.minor version of interpreter $1.
python_version() {
  "$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])'
}
