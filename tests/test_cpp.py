"""Builds and runs the C++ unit tests in tests/cpp under AddressSanitizer and UBSan.

Each tests/cpp/test_*.cpp is a program whose main returns 0 on success; it is linked against
every non-Python source of the project (engine, sampling, circuit, native)."""
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
SOURCES = sorted(
    str(p) for d in ("engine", "sampling", "circuit", "native") for p in (ROOT / "src" / d).glob("*.cpp")
)
TESTS = sorted((ROOT / "tests" / "cpp").glob("test_*.cpp"))
CXX = shutil.which("g++") or shutil.which("c++")


@pytest.mark.skipif(CXX is None, reason="no C++ compiler")
@pytest.mark.parametrize("source", TESTS, ids=[t.stem for t in TESTS])
def test_cpp(source, tmp_path):
    exe = tmp_path / source.stem
    flags = ["-std=c++20", "-O1", "-g", "-ffp-contract=off", "-fsanitize=address,undefined",
             "-fno-sanitize-recover=all", "-Wall", "-Wextra", "-I", str(ROOT / "src")]
    build = subprocess.run([CXX, *flags, "-o", str(exe), str(source), *SOURCES], capture_output=True, text=True)
    assert build.returncode == 0, build.stderr
    run = subprocess.run([str(exe)], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
