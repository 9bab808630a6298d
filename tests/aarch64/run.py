"""The C++ unit tests and a byte-for-byte comparison on aarch64, under qemu-user.

Builds every tests/cpp/test_*.cpp for aarch64 with a cross compiler and runs it under qemu (a
program that exits 77 is reported as skipped with its last line, as in tests/test_cpp.py). Then
builds fixed_workload.cpp both for this machine and for aarch64, runs both (the aarch64 one once
on one thread and once on two) and compares their output section by section: the expected bytes
are always those of this machine's build in the same run, never a stored file.

Needs Debian's g++-aarch64-linux-gnu and qemu-user-static (or qemu-user):
    apt-get install g++-aarch64-linux-gnu qemu-user-static
Run: python3 tests/aarch64/run.py [--cross aarch64-linux-gnu-g++] [--qemu qemu-aarch64-static]
Exits 0 when every program passes or skips and every section is the same bytes."""
import argparse
import concurrent.futures
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent.parent
SOURCES = sorted(p for d in ("engine", "sampling", "circuit", "native", "primitives") for p in (ROOT / "src" / d).glob("*.cpp"))
TESTS = sorted((ROOT / "tests" / "cpp").glob("test_*.cpp"))
SKIPPED = 77  # kSkipped in tests/cpp/check.h
# The module's optimisation level. Without -ffp-contract=off, GCC fuses multiplies and adds on
# aarch64 and the bits change.
FLAGS = ["-std=c++20", "-O3", "-ffp-contract=off", "-pthread", "-Wall", "-Wextra", "-Wno-psabi",
         "-I", str(ROOT / "src"), "-I", str(ROOT / "tests" / "cpp")]


# On x86-64 each instruction set's vector loops are compiled with that set's flags (as CMake does).
X86_FLAGS = {"vector_avx2": ["-mavx2"], "vector_avx512": ["-mavx512f", "-mavx512dq", "-mavx512vl"]}


def compile_all(cxx, extra, out, sources, per_file=None):
    """Compiles `sources` to objects in `out`, two at a time, adding per_file[stem] to a source's
    flags; raises with the compiler's message."""
    out.mkdir(parents=True, exist_ok=True)

    def one(source):
        obj = out / f"{source.parent.name}_{source.stem}.o"
        own = (per_file or {}).get(source.stem, [])
        made = subprocess.run([cxx, *FLAGS, *extra, *own, "-c", "-o", str(obj), str(source)], capture_output=True,
                              text=True)
        if made.returncode != 0:
            raise RuntimeError(f"{cxx} failed on {source.name}:\n{made.stderr}")
        return obj

    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        return list(pool.map(one, sources))


def link(cxx, extra, exe, objects):
    made = subprocess.run([cxx, *FLAGS, *extra, "-o", str(exe), *map(str, objects)], capture_output=True, text=True)
    if made.returncode != 0:
        raise RuntimeError(f"{cxx} failed to link {exe.name}:\n{made.stderr}")
    return exe


def sections(data):
    """The sections of fixed_workload's output: {name: bytes}, in order."""
    found, at = {}, 0
    while at < len(data):
        end = data.index(b"\n", at)
        name, size = data[at:end].decode().split()
        at = end + 1 + int(size)
        found[name] = data[end + 1:at]
    return found


def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return i
    return min(len(a), len(b))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cross", default="aarch64-linux-gnu-g++")
    parser.add_argument("--qemu", default=shutil.which("qemu-aarch64-static") or "qemu-aarch64")
    parser.add_argument("--cxx", default=os.environ.get("CXX") or "g++", help="this machine's compiler")
    args = parser.parse_args()
    for tool in (args.cross, args.qemu, args.cxx):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} not found: apt-get install g++-aarch64-linux-gnu qemu-user-static")
    # Linked statically, the programs need no aarch64 libraries at run time.
    cross = ["-static"]
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        arm_objects = compile_all(args.cross, cross, tmp / "arm", SOURCES)
        test_objects = compile_all(args.cross, cross, tmp / "arm-tests", TESTS)
        for test, main_object in zip(TESTS, test_objects):
            exe = link(args.cross, cross, tmp / "arm" / test.stem, [main_object, *arm_objects])
            ran = subprocess.run([args.qemu, str(exe)], capture_output=True, text=True, timeout=1800)
            lines = ran.stdout.strip().splitlines()
            if ran.returncode == 0:
                print(f"PASSED   aarch64 {test.stem}")
            elif ran.returncode == SKIPPED:
                print(f"SKIPPED  aarch64 {test.stem}: {lines[-1] if lines else 'no reason given'}")
            else:
                print(f"FAILED   aarch64 {test.stem} (status {ran.returncode})\n{ran.stdout}{ran.stderr}")
                failures.append(test.stem)

        workload = HERE / "fixed_workload.cpp"
        host_exe = link(args.cxx, [], tmp / "fixed_workload_host",
                        [workload, *compile_all(args.cxx, [], tmp / "host", SOURCES, X86_FLAGS)])
        arm_exe = link(args.cross, cross, tmp / "fixed_workload_arm", [workload, *arm_objects])
        expected = sections(subprocess.run([str(host_exe)], capture_output=True, check=True).stdout)
        for threads in ("1", "2"):
            env = {**os.environ, "SIMULATOR_STATEVECTOR_THREADS": threads}
            got = sections(subprocess.run([args.qemu, str(arm_exe)], capture_output=True, check=True, env=env,
                                          timeout=1800).stdout)
            for name, want in expected.items():
                have = got.get(name, b"")
                if have == want:
                    print(f"SAME     aarch64 {threads} thread(s) {name}: {len(want)} bytes")
                else:
                    print(f"DIFFERS  aarch64 {threads} thread(s) {name}: {len(have)} bytes against {len(want)}, "
                          f"first difference at byte {first_difference(have, want)}")
                    failures.append(f"{name} ({threads} threads)")
            if set(got) != set(expected):
                failures.append(f"sections {sorted(got)} against {sorted(expected)}")
    if failures:
        sys.exit("aarch64: failed: " + ", ".join(failures))
    print("aarch64: every C++ test passed or skipped; every section is the same bytes as on this machine")


if __name__ == "__main__":
    main()
