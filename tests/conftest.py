import os
import subprocess
import sys
import textwrap

import pytest

# The tests run against the installed packages. `python -m pytest` from the project's folder puts
# that folder first on sys.path, where the package's source folder (without its compiled module)
# would shadow the installed one; take it out before any test imports.
_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:] = [p for p in sys.path if os.path.abspath(p or os.curdir) != _ROOT]


def run_python(code, **env):
    """Runs `code` in a fresh interpreter, from the tests' folder (so that it too imports the
    installed packages); returns the completed process (text mode)."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env={**os.environ, **env}, timeout=600, cwd=os.path.dirname(os.path.abspath(__file__)))


@pytest.fixture
def python():
    return run_python
