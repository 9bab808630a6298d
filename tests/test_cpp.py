"""Builds and runs the C++ unit tests in tests/cpp, under AddressSanitizer and UBSan and optimised.

Each tests/cpp/test_*.cpp is a program whose main returns 0 on success; it is linked against
every non-Python source of the project (engine, sampling, circuit, native)."""
import concurrent.futures
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
SOURCES = sorted(p for d in ("engine", "sampling", "circuit", "native") for p in (ROOT / "src" / d).glob("*.cpp"))
TESTS = sorted((ROOT / "tests" / "cpp").glob("test_*.cpp"))
CXX = shutil.which("g++") or shutil.which("c++")

BUILDS = {
    # Sanitizers catch out-of-bounds access and undefined behaviour.
    "sanitized": ["-O1", "-g", "-fsanitize=address,undefined", "-fno-sanitize-recover=all"],
    # The module's optimisation level, where the compiler vectorises the gate loops.
    "optimised": ["-O3"],
}


def flags(build):
    return ["-std=c++20", *BUILDS[build], "-ffp-contract=off", "-Wall", "-Wextra", "-Wno-psabi", "-I", str(ROOT / "src")]


def compile_object(build, source, out):
    result = subprocess.run([CXX, *flags(build), "-c", "-o", str(out), str(source)], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    return out


@pytest.fixture(scope="session")
def objects(tmp_path_factory):
    """The project's sources compiled once per build, in parallel."""
    built = {}

    def get(build):
        if build not in built:
            out = tmp_path_factory.mktemp(build)
            with concurrent.futures.ThreadPoolExecutor() as pool:
                jobs = [pool.submit(compile_object, build, s, out / f"{s.parent.name}_{s.stem}.o") for s in SOURCES]
                built[build] = [str(j.result()) for j in jobs]
        return built[build]

    return get


@pytest.mark.skipif(CXX is None, reason="no C++ compiler")
@pytest.mark.parametrize("build", BUILDS)
@pytest.mark.parametrize("source", TESTS, ids=[t.stem for t in TESTS])
def test_cpp(source, build, objects, tmp_path):
    exe = tmp_path / source.stem
    result = subprocess.run([CXX, *flags(build), "-o", str(exe), str(source), *objects(build)],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    run = subprocess.run([str(exe)], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
