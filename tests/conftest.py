import os
import subprocess
import sys
import textwrap

import pytest


def run_python(code, **env):
    """Runs `code` in a fresh interpreter; returns the completed process (text mode)."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env={**os.environ, **env}, timeout=600)


@pytest.fixture
def python():
    return run_python
