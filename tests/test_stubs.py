"""The shipped type stubs: installed as a stub package, found by mypy from any directory, and in
agreement with the built module's text signatures."""
import pathlib
import subprocess
import sys
import textwrap

import pytest

import simulator_statevector

if sys.version_info < (3, 10):
    pytest.skip("mypy 2.4, which checks the stubs, needs Python 3.10 or later", allow_module_level=True)
pytest.importorskip("mypy", reason="the stub checks need mypy: pip install '.[test]'")

STUBS = pathlib.Path(simulator_statevector.__file__).parent / "simulator_statevector-stubs" / "__init__.pyi"


def mypy(*args, cwd):
    # From a directory outside the clone, with no MYPYPATH: only what the wheel installed can be found.
    return subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", *args], capture_output=True,
                          text=True, cwd=cwd, timeout=600)


def test_mypy_finds_the_stubs_and_catches_a_type_error(tmp_path):
    assert STUBS.is_file(), "the wheel must install simulator_statevector-stubs/__init__.pyi beside the module"
    (tmp_path / "user.py").write_text(textwrap.dedent("""\
        import simulator_statevector as m

        sv = m.StateVecPy(2, seed=7)
        sv.h(0)
        counts: dict[str, int] = sv.measure_counts(10)
        re, im = sv.amplitude(0)
        total: float = re + im
        sv.cx(0, "1")
        name: str = sv.length()
        """))
    result = mypy("user.py", cwd=tmp_path)
    lines = [line for line in result.stdout.splitlines() if ": error:" in line]
    assert len(lines) == 2, result.stdout + result.stderr
    assert lines[0].startswith("user.py:8:") and "[arg-type]" in lines[0], result.stdout
    assert lines[1].startswith("user.py:9:") and "[assignment]" in lines[1], result.stdout


def test_stubtest_agrees_with_the_module(tmp_path):
    result = subprocess.run([sys.executable, "-m", "mypy.stubtest", "simulator_statevector"],
                            capture_output=True, text=True, cwd=tmp_path, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr
