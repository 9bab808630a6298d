"""Builds and runs the C++ unit tests in tests/cpp, under AddressSanitizer and UBSan and optimised.

Each tests/cpp/test_*.cpp is a program whose main returns 0 on success; it is linked against
every non-Python source of the project (engine, sampling, circuit, native, primitives). A program that
cannot test what it is for on this machine exits with status 77 and the reason as its last line
on stdout (SKIP in tests/cpp/check.h); it is reported as skipped with that reason. A build the
compiler cannot produce or run here (no sanitizer runtime) is skipped with the compiler's reason.
The compiler is $CXX, else g++, else c++; each source file of an instruction set's vector loops
(src/engine/vector_<set>.cpp) gets that set's flags when the compiler targets x86-64, as in
CMakeLists.txt."""
import concurrent.futures
import functools
import os
import pathlib
import re
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
SOURCES = sorted(p for d in ("engine", "sampling", "circuit", "native", "primitives") for p in (ROOT / "src" / d).glob("*.cpp"))
TESTS = sorted((ROOT / "tests" / "cpp").glob("test_*.cpp"))
CXX = os.environ.get("CXX") or shutil.which("g++") or shutil.which("c++")
SKIPPED = 77  # kSkipped in tests/cpp/check.h

BUILDS = {
    # Sanitizers catch out-of-bounds access and undefined behaviour.
    "sanitized": ["-O1", "-g", "-fsanitize=address,undefined", "-fno-sanitize-recover=all"],
    # The module's optimisation level, where the compiler vectorises the gate loops.
    "optimised": ["-O3"],
}
NEEDS = {
    "sanitized": "the sanitizer runtimes libasan and libubsan",
    "optimised": "a working C++20 compiler",
}

pytestmark = pytest.mark.skipif(
    CXX is None, reason="no C++ compiler (g++ or c++) on PATH: install g++ with libasan and libubsan to run "
                        "the C++ unit tests")


# The flags of the files that hold one instruction set's vector loops.
ISA_FLAGS = {"vector_avx2": ["-mavx2"], "vector_avx512": ["-mavx512f", "-mavx512dq", "-mavx512vl"]}


def flags(build):
    return ["-std=c++20", *BUILDS[build], "-ffp-contract=off", "-pthread", "-Wall", "-Wextra", "-Wno-psabi", "-I", str(ROOT / "src")]


@functools.lru_cache(maxsize=None)
def targets_x86_64(cxx):
    made = subprocess.run([cxx, "-dumpmachine"], capture_output=True, text=True)
    return made.returncode == 0 and made.stdout.startswith(("x86_64", "amd64"))


def source_flags(source):
    return ISA_FLAGS.get(pathlib.Path(source).stem, []) if targets_x86_64(CXX) else []


def first_lines(text, count=3):
    return " | ".join(line.strip() for line in text.strip().splitlines()[:count])


def unusable(cxx, build, workdir):
    """Why `cxx` cannot build and run a program of `build` here, or None when it can."""
    source, exe = pathlib.Path(workdir) / "probe.cpp", pathlib.Path(workdir) / f"probe_{build}"
    source.write_text("#include <vector>\nint main() { std::vector<int> v(3); return v[1]; }\n")
    try:
        made = subprocess.run([cxx, *flags(build), "-o", str(exe), str(source)], capture_output=True, text=True,
                              timeout=300)
        if made.returncode != 0:
            return f"{cxx} cannot build a {build} program, which needs {NEEDS[build]}: {first_lines(made.stderr)}"
        ran = subprocess.run([str(exe)], capture_output=True, text=True, timeout=300)
    except OSError as e:
        return f"{cxx} cannot build and run a {build} program: {e}"
    if ran.returncode != 0:
        return (f"a {build} program built by {cxx} does not run here (status {ran.returncode}), which needs "
                f"{NEEDS[build]}: {first_lines(ran.stdout + ran.stderr)}")
    return None


def run_program(exe):
    """Runs one test program: a failure fails the test, status 77 skips it with the program's reason."""
    run = subprocess.run([str(exe)], capture_output=True, text=True, timeout=300)
    if run.returncode == SKIPPED:
        lines = run.stdout.strip().splitlines()
        pytest.skip(f"{pathlib.Path(exe).name}: {lines[-1] if lines else 'skipped without a reason'}")
    assert run.returncode == 0, run.stdout + run.stderr


def compile_object(build, source, out):
    result = subprocess.run([CXX, *flags(build), *source_flags(source), "-c", "-o", str(out), str(source)],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    return out


@pytest.fixture(scope="session")
def objects(tmp_path_factory):
    """The project's sources compiled once per build, in parallel, after a probe that the build
    works here at all; a build that does not is skipped with the probe's reason."""

    @functools.lru_cache(maxsize=None)
    def build_once(build):
        out = tmp_path_factory.mktemp(build)
        reason = unusable(CXX, build, out)
        if reason:
            return reason, []
        with concurrent.futures.ThreadPoolExecutor() as pool:
            jobs = [pool.submit(compile_object, build, s, out / f"{s.parent.name}_{s.stem}.o") for s in SOURCES]
            return None, [str(j.result()) for j in jobs]

    def get(build):
        reason, built = build_once(build)
        if reason:
            pytest.skip(reason)
        return built

    return get


@pytest.mark.parametrize("build", BUILDS)
@pytest.mark.parametrize("source", TESTS, ids=[t.stem for t in TESTS])
def test_cpp(source, build, objects, tmp_path):
    built = objects(build)
    exe = tmp_path / source.stem
    result = subprocess.run([CXX, *flags(build), "-o", str(exe), str(source), *built], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    run_program(exe)


def test_a_program_skips_with_its_reason(tmp_path):
    source = tmp_path / "test_skipping.cpp"
    source.write_text('#include "check.h"\n'
                      'int main() { CHECK(1 + 1 == 2); std::puts("some output"); SKIP("no widget here"); return 1; }\n')
    exe = tmp_path / "test_skipping"
    made = subprocess.run([CXX, *flags("optimised"), "-I", str(ROOT / "tests" / "cpp"), "-o", str(exe), str(source)],
                          capture_output=True, text=True)
    assert made.returncode == 0, made.stderr
    with pytest.raises(pytest.skip.Exception, match="^test_skipping: no widget here$"):
        run_program(exe)


def test_a_compiler_without_sanitizer_runtime_gives_a_reason(tmp_path):
    # A stand-in compiler that fails as g++ does without libasan, whenever a sanitizer is asked for.
    fake = tmp_path / "fake-g++"
    fake.write_text('#!/bin/sh\ncase "$*" in *-fsanitize*) echo "/usr/bin/ld: cannot find -lasan" >&2; exit 1;; esac\n'
                    f'exec "{CXX}" "$@"\n')
    fake.chmod(0o755)
    reason = unusable(str(fake), "sanitized", tmp_path)
    assert reason is not None and "libasan" in reason and "cannot find -lasan" in reason
    assert unusable(str(fake), "optimised", tmp_path) is None


# The code that a file compiled for one instruction set may define: its own entries.
OWN_CODE = {"vector_avx2": r"engine::(pair|index)_lanes_avx2<|engine::lanes::Loops<4u>::|engine::(load|store)_lanes<4u>\(",
            "vector_avx512": r"engine::(pair|index)_lanes_avx512<|engine::lanes::Loops<8u>::|engine::(load|store)_lanes<8u>\("}


def test_vector_files_define_only_their_entries(objects):
    """Any other function that a file compiled for AVX2 or AVX-512 left out of line (an inline
    function or template of a shared header) would be one of several copies, of which the linker
    keeps one for every caller: it would then fail on a processor without those instructions."""
    if not targets_x86_64(CXX):
        pytest.skip(f"{CXX} does not target x86-64")
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("no nm on PATH (binutils) to list the functions of an object file")
    built = {pathlib.Path(o).stem: o for o in objects("optimised")}
    for stem, own in OWN_CODE.items():
        listed = subprocess.run([nm, "--defined-only", "--demangle", built[f"engine_{stem}"]], capture_output=True,
                                text=True, check=True).stdout.splitlines()
        code = [m.group(1) for m in (re.match(r"[0-9a-f]+ [TWi] (.*)", line) for line in listed) if m]
        assert code, f"{stem} defines no entries"
        strays = [name for name in code if not re.search(own, name)]
        assert not strays, f"{stem} defines functions besides its entries: {strays[:5]}"
