"""Amplitudes handed to Python: NumPy arrays and (re, im) tuples."""
import struct

import numpy as np
import pytest

from simulator_statevector import QuantumCircuit, StateVecPy


def bits(x):
    return struct.pack("<d", x)


def test_fresh_state_array():
    sv = StateVecPy(2, seed=0)
    a, b = sv.statevector(), sv.amplitudes()
    assert a is not b
    assert a.shape == (4,) and a.dtype == np.complex128 and a.ndim == 1
    assert a.flags.c_contiguous and a.flags.writeable and a.flags.owndata
    assert a.tolist() == [1 + 0j, 0j, 0j, 0j]
    assert (a == b).all()


def test_arrays_are_copies():
    sv = StateVecPy(1, seed=0)
    a = sv.amplitudes()
    a[0] = 5
    assert sv.amplitudes().tolist() == [1 + 0j, 0j]
    sv.x(0)
    assert a.tolist() == [5 + 0j, 0j]
    assert sv.amplitudes().tolist() == [0j, 1 + 0j]


def test_array_matches_tuples_bit_for_bit():
    sv = StateVecPy(1, seed=0)
    sv.h(0)
    sv.y(0)
    sv.z(0)
    arr = sv.amplitudes()
    for i in range(2):
        re, im = sv.amplitude(i)
        assert (bits(arr[i].real), bits(arr[i].imag)) == (bits(re), bits(im))


def test_circuit_statevector_of_empty_circuit():
    assert QuantumCircuit(3).statevector().tolist() == [1 + 0j] + [0j] * 7


def test_numpy_missing_then_available(python):
    result = python("""
        import sys
        sys.modules["numpy"] = None          # makes "import numpy" fail
        import simulator_statevector as m
        sv = m.StateVecPy(2, seed=3)
        for call in (sv.amplitudes, sv.statevector, m.QuantumCircuit(2).statevector):
            try:
                call()
            except BaseException as e:
                print(type(e).__name__, str(e).startswith("Failed to access NumPy array API capsule: "))
        sv.h(0); sv.cx(0, 1)
        print(sv.length(), sv.amplitude(0), sorted(sv.measure_counts(10, seed=1)), m.QuantumCircuit(1).run(3, seed=1))
        del sys.modules["numpy"]
        import numpy
        core = "numpy._core" if int(numpy.__version__.split(".")[0]) >= 2 else "numpy.core"
        print(sv.amplitudes().dtype, core + ".multiarray" in sys.modules)
    """)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[:3] == ["PanicException True"] * 3
    assert lines[3] == "4 (0.7071067811865475, 0.0) ['00', '11'] {'0': 3}"
    assert lines[4] == "complex128 True"


@pytest.mark.parametrize("n", [1, 5, 12])
def test_array_of_every_size(n):
    qc = QuantumCircuit(n)
    qc.x(n - 1)
    arr = qc.statevector()
    assert arr.shape == (2**n,)
    assert np.flatnonzero(arr).tolist() == [2 ** (n - 1)]


def test_numpy_keeps_its_memory_handler():
    # A circuit's state from 2 MiB is made in pages mapped by the module's own memory handler,
    # set for that one array: every other array keeps NumPy's handler.
    try:
        from numpy._core.multiarray import get_handler_name
    except ImportError:
        try:
            from numpy.core.multiarray import get_handler_name
        except ImportError:
            pytest.skip("NumPy before 1.22 has no memory handlers: every array is NumPy's own")
    before = get_handler_name()
    a = QuantumCircuit(17).statevector()
    assert get_handler_name(a) != before
    del a
    assert get_handler_name() == before
    assert get_handler_name(np.ones(10)) == before


@pytest.fixture
def fake_numpy(tmp_path):
    """A stand-in numpy package of a chosen version whose core module offers no real API table."""

    def make(version):
        for core in ("core", "_core"):
            (tmp_path / "numpy" / core).mkdir(parents=True, exist_ok=True)
            (tmp_path / "numpy" / core / "__init__.py").write_text("")
            (tmp_path / "numpy" / core / "multiarray.py").write_text("_ARRAY_API = 42\n")
        (tmp_path / "numpy" / "lib").mkdir(exist_ok=True)
        (tmp_path / "numpy" / "__init__.py").write_text(f"__version__ = {version!r}\n")
        (tmp_path / "numpy" / "lib" / "__init__.py").write_text(
            "class NumpyVersion:\n    def __init__(self, v):\n        self.major = int(v.split('.')[0])\n")
        return str(tmp_path)

    return make


@pytest.mark.parametrize("version, core, reason", [
    ("1.26.4", "numpy.core.multiarray", "'int' object cannot be converted to 'PyCapsule'"),
    ("2.1.0", "numpy._core.multiarray", "'int' object cannot be converted to 'PyCapsule'"),
    ("300.0", None, "OverflowError"),
])
def test_core_module_is_chosen_by_major_version(python, fake_numpy, version, core, reason):
    result = python("""
        import sys
        import simulator_statevector as m
        try:
            m.StateVecPy(1, seed=0).amplitudes()
        except BaseException as e:
            print(type(e).__name__, str(e).startswith("Failed to access NumPy array API capsule: "))
            print(str(e))
        print(sorted(name for name in sys.modules if name.endswith("multiarray")))
    """, PYTHONPATH=fake_numpy(version))
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "PanicException True"
    assert reason in result.stdout
    assert lines[-1] == repr([core] if core else [])
