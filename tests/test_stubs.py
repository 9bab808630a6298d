"""The shipped type stubs agree with the built module's text signatures."""
import os
import pathlib
import subprocess
import sys

import simulator_statevector


def test_stubtest_agrees_with_the_module(tmp_path):
    shipped = pathlib.Path(simulator_statevector.__file__).with_name("simulator_statevector.pyi")
    assert shipped.is_file(), "the wheel must ship simulator_statevector.pyi beside the module"
    stubs = tmp_path / "stubs"
    stubs.mkdir()
    (stubs / "simulator_statevector.pyi").write_text(shipped.read_text())
    env = {**os.environ, "MYPYPATH": str(stubs)}
    result = subprocess.run([sys.executable, "-m", "mypy.stubtest", "simulator_statevector"],
                            capture_output=True, text=True, env=env, cwd=tmp_path,
                            timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr
