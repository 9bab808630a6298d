"""The call protocol: argument parsing messages, conversions, borrows, faults and ownership."""
import gc
import shutil
import subprocess
import sys

import pytest

import simulator_statevector as m
from simulator_statevector import QuantumCircuit, StateVecPy


@pytest.fixture
def sv():
    return StateVecPy(2, seed=1)


@pytest.fixture
def qc():
    return QuantumCircuit(2)


class Index:
    """An object converted through the index protocol, running `hook` first."""

    def __init__(self, value, hook=None):
        self.value, self.hook = value, hook

    def __index__(self):
        if self.hook:
            self.hook()
        return self.value


PARSE_ERRORS = [
    ("h()", "StateVecPy.h() missing 1 required positional argument: 'q'"),
    ("h(0, 1)", "StateVecPy.h() takes 1 positional arguments but 2 were given"),
    ("h(0, q=0)", "StateVecPy.h() got multiple values for argument 'q'"),
    ("h(x=0)", "StateVecPy.h() got an unexpected keyword argument 'x'"),
    ("cp(0, theta=1.0)", "StateVecPy.cp() missing 1 required positional argument: 'target'"),
    ("cx(c=0, t=1)", "StateVecPy.cx() got an unexpected keyword argument 'c'"),
    ("measure_counts()", "StateVecPy.measure_counts() missing 1 required positional argument: 'shots'"),
    ("measure_counts(1, 2, 3)", "StateVecPy.measure_counts() takes from 1 to 2 positional arguments but 3 were given"),
    ("measure_counts(1, shots=2)", "StateVecPy.measure_counts() got multiple values for argument 'shots'"),
    ("cswap_cpp(0, 1)", "StateVecPy.cswap_cpp() missing 1 required positional argument: 't2'"),
    ("amplitude(i=0, j=1)", "StateVecPy.amplitude() got an unexpected keyword argument 'j'"),
]

CIRCUIT_PARSE_ERRORS = [
    ("ccx()", "QuantumCircuit.ccx() missing 3 required positional arguments: 'c1', 'c2', and 't'"),
    ("cx()", "QuantumCircuit.cx() missing 2 required positional arguments: 'c' and 't'"),
    ("ccx(0)", "QuantumCircuit.ccx() missing 2 required positional arguments: 'c2' and 't'"),
    ("ccx(c2=0)", "QuantumCircuit.ccx() missing 2 required positional arguments: 'c1' and 't'"),
    ("cx(control=0, target=1)", "QuantumCircuit.cx() got an unexpected keyword argument 'control'"),
    ("rx(0, 1.0, 2)", "QuantumCircuit.rx() takes 2 positional arguments but 3 were given"),
    ("run(1, 2, 3)", "QuantumCircuit.run() takes from 1 to 2 positional arguments but 3 were given"),
    ("apply_gates()", "QuantumCircuit.apply_gates() missing 1 required positional argument: 'sv'"),
]


@pytest.mark.parametrize("call, message", PARSE_ERRORS)
def test_statevec_parse_errors(sv, call, message):
    before = sv.amplitudes()
    with pytest.raises(TypeError) as info:
        eval("sv." + call)
    assert str(info.value) == message
    assert (sv.amplitudes() == before).all()


@pytest.mark.parametrize("call, message", CIRCUIT_PARSE_ERRORS)
def test_circuit_parse_errors(qc, call, message):
    with pytest.raises(TypeError) as info:
        eval("qc." + call)
    assert str(info.value) == message


@pytest.mark.parametrize("call, message", [
    (lambda: StateVecPy(1, 2, 3), "StateVecPy.__new__() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda: StateVecPy(), "StateVecPy.__new__() missing 1 required positional argument: 'n_qubits'"),
    (lambda: StateVecPy(2, n_qubits=2), "StateVecPy.__new__() got multiple values for argument 'n_qubits'"),
    (lambda: QuantumCircuit(1, 2), "QuantumCircuit.__new__() takes 1 positional arguments but 2 were given"),
    (lambda: QuantumCircuit(n=1), "QuantumCircuit.__new__() got an unexpected keyword argument 'n'"),
])
def test_constructor_parse_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_keywords_are_accepted(sv, qc):
    sv.check_qubit(q=1)
    assert sv.amplitude(i=0) == (1.0, 0.0)
    qc.cp(c=0, t=1, theta=0.5)
    assert StateVecPy(n_qubits=2, seed=None).n_qubits == 2
    assert QuantumCircuit(n_qubits=0) is not None


@pytest.mark.parametrize("call, exc, message", [
    (lambda s, c: s.check_qubit(1.5), TypeError, "argument 'q': 'float' object cannot be interpreted as an integer"),
    (lambda s, c: s.amplitude("0"), TypeError, "argument 'i': 'str' object cannot be interpreted as an integer"),
    (lambda s, c: s.check_qubit(-1), OverflowError, "can't convert negative int to unsigned"),
    (lambda s, c: s.check_qubit(2**64), OverflowError, "int too big to convert"),
    (lambda s, c: s.check_qubit(Index(-1)), OverflowError, "can't convert negative int to unsigned"),
    (lambda s, c: StateVecPy(2, seed="x"), TypeError, "argument 'seed': 'str' object cannot be interpreted as an integer"),
    (lambda s, c: StateVecPy(2, seed=-1), OverflowError, "can't convert negative int to unsigned"),
    (lambda s, c: StateVecPy(40, seed="x"), TypeError, "argument 'seed': 'str' object cannot be interpreted as an integer"),
    (lambda s, c: QuantumCircuit(-1), OverflowError, "can't convert negative int to unsigned"),
    (lambda s, c: QuantumCircuit(None), TypeError,
     "argument 'n_qubits': 'NoneType' object cannot be interpreted as an integer"),
    (lambda s, c: c.rx(0, "a"), TypeError, "argument 'theta': must be real number, not str"),
    (lambda s, c: c.cx(0, -1), OverflowError, "can't convert negative int to unsigned"),
    (lambda s, c: c.apply_gates(42), TypeError, "argument 'sv': 'int' object cannot be converted to 'StateVecPy'"),
    (lambda s, c: c.apply_gates(c), TypeError,
     "argument 'sv': 'QuantumCircuit' object cannot be converted to 'StateVecPy'"),
    (lambda s, c: StateVecPy(0), ValueError, "n_qubits must be between 1 and 30"),
    (lambda s, c: StateVecPy(31), ValueError, "n_qubits must be between 1 and 30"),
    (lambda s, c: s.amplitude(4), IndexError, "amplitude index out of range"),
    (lambda s, c: s.check_qubit(2), IndexError, "qubit index out of range"),
])
def test_conversion_errors(sv, qc, call, exc, message):
    with pytest.raises(exc) as info:
        call(sv, qc)
    assert type(info.value) is exc
    assert str(info.value) == message
    assert info.value.args == (message,)


def test_conversions_accept_ints_bools_and_index_objects(sv):
    assert sv.amplitude(True) == (0.0, 0.0)
    assert sv.amplitude(Index(3)) == (0.0, 0.0)
    assert StateVecPy(Index(2), seed=2**64 - 1).n_qubits == 2
    qc = QuantumCircuit(2**64 - 1)  # any count converts; it is checked only when run
    qc.rx(0, float("nan"))
    qc.rx(q=0, theta=Index(3))  # floats accept __index__ too


def test_type_error_rewriting_keeps_cause_and_spares_subclasses(sv):
    class Sub(TypeError):
        pass

    def chained():
        try:
            raise KeyError("inner")
        except KeyError as e:
            raise TypeError("outer") from e

    with pytest.raises(TypeError) as info:
        sv.check_qubit(Index(0, chained))
    assert str(info.value) == "argument 'q': outer"
    assert isinstance(info.value.__cause__, KeyError)

    def sub():
        raise Sub("plain")

    with pytest.raises(Sub) as info:
        sv.check_qubit(Index(0, sub))
    assert str(info.value) == "plain"

    def other():
        raise ValueError("not rewritten")

    with pytest.raises(ValueError, match="^not rewritten$"):
        sv.check_qubit(Index(0, other))


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_unprintable_type_error_message(sv):
    class Bad(Exception):
        pass

    class Unprintable(TypeError):
        def __str__(self):
            raise Bad()

    def raise_it():
        raise TypeError(Unprintable())  # str() of the exception calls str() of its argument

    with pytest.raises(TypeError, match=r"^argument 'q': <unprintable TypeError object>$"):
        sv.check_qubit(Index(0, raise_it))


def test_reentrant_calls_are_refused_by_the_borrow_flag(sv):
    seen = []

    def read_during_gate():
        try:
            sv.length()
        except RuntimeError as e:
            seen.append(str(e))

    def write_during_read():
        try:
            sv.x(0)
        except RuntimeError as e:
            seen.append(str(e))

    def read_during_read():
        seen.append(sv.length())

    sv.check_qubit(Index(0, read_during_gate))  # shared borrow inside shared borrow: allowed
    sv.amplitude(Index(0, write_during_read))
    sv.amplitude(Index(0, read_during_read))
    sv.measure_counts(0, seed=Index(1, read_during_gate))
    assert seen == ["Already borrowed", 4, "Already mutably borrowed"]
    sv.check_qubit(1)  # every borrow was released


def test_circuit_borrows(qc, sv):
    seen = []

    def record_during_run():
        try:
            qc.x(0)
        except RuntimeError as e:
            seen.append(str(e))

    def use_sv_during_apply():
        try:
            sv.length()
        except RuntimeError as e:
            seen.append(str(e))

    qc.run(Index(1, record_during_run), seed=3)
    qc.x(0)  # released again
    qc.apply_gates(sv=sv)
    assert seen == ["Already borrowed"]


def test_a_borrowed_sv_is_refused(sv):
    qc = QuantumCircuit(2)
    qc.x(0)
    seen = []

    def apply_during_gate():
        try:
            qc.apply_gates(sv)
        except RuntimeError as e:
            seen.append(str(e))

    sv.check_qubit(Index(0, apply_during_gate))  # sv is shared-borrowed: the exclusive borrow fails
    assert seen == ["Already borrowed"]
    assert sv.amplitude(1) == (0.0, 0.0)


def test_failing_calls_release_their_references(sv, qc):
    arg = object()
    index = Index(0)
    theta = "not a number"
    before = [sys.getrefcount(o) for o in (arg, index, theta)]
    for _ in range(1000):
        for call in (lambda: sv.h(arg), lambda: qc.rx(index, theta), lambda: sv.h(q=arg),
                     lambda: qc.apply_gates(arg), lambda: StateVecPy(index, seed=arg), lambda: sv.cx(index, 5),
                     lambda: sv.h(index, arg), lambda: sv.amplitude(i=arg, j=arg)):
            with pytest.raises((TypeError, IndexError)):
                call()
    gc.collect()
    assert [sys.getrefcount(o) for o in (arg, index, theta)] == before


def test_panic_from_python_code_stays_a_panic(python):
    result = python("""
        import sys
        sys.modules["numpy"] = None
        import simulator_statevector as m
        sv = m.StateVecPy(1, seed=0)
        try:
            sv.amplitudes()
        except BaseException as e:
            Panic = type(e)
        print(Panic.__module__, Panic.__name__, Panic.__mro__[1].__name__)

        class Bad:
            def __index__(self):
                raise Panic("from python")
        try:
            sv.check_qubit(Bad())
        except Panic as e:
            print("again", e.args)
        print(sv.length())
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["quillon_runtime PanicException BaseException", "again ('from python',)", "2"]
    assert "PanicException" in result.stderr and "from python" in result.stderr


def test_second_initialisation_is_refused(python):
    result = python("""
        import sys
        import simulator_statevector
        del sys.modules["simulator_statevector"]
        try:
            import simulator_statevector
        except ImportError as e:
            print(e)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == ("Quillon modules compiled for CPython 3.8 or older may only be initialized once "
                                     "per interpreter process")


def test_largest_state_is_allocated_lazily(python):
    result = python("""
        import resource
        import simulator_statevector as m
        try:
            sv = m.StateVecPy(30, seed=1)
        except MemoryError as e:
            raise SystemExit(f"MemoryError: {e}")
        print(sv.length(), sv.amplitude(0), sv.amplitude(2**30 - 1))
        print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
    """)
    if result.stderr.startswith("MemoryError"):
        pytest.skip(f"30 qubits need 16 GiB that this machine cannot give now: {result.stderr.strip()}")
    assert result.returncode == 0, result.stderr
    first, peak_kib = result.stdout.splitlines()
    assert first == "1073741824 (1.0, 0.0) (0.0, 0.0)"
    assert int(peak_kib) < 512 * 1024  # far below the 16 GiB the amplitudes take once written


def test_allocation_failures_raise_memory_error(python):
    result = python("""
        import resource
        import numpy
        import simulator_statevector as m
        sv = m.StateVecPy(26, seed=1)  # 1 GiB, allocated before the limit
        with open("/proc/self/status") as status:
            size_kib = next(int(line.split()[1]) for line in status if line.startswith("VmSize:"))
        limit = size_kib * 1024 + 2**29  # half a GiB more than the process has now
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        for call in (lambda: m.StateVecPy(30, seed=1), sv.amplitudes, lambda: m.QuantumCircuit(29).run(1, seed=1)):
            try:
                call()
            except MemoryError:
                print("MemoryError")
        sv.x(0)
        print(sv.amplitude(1))
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["MemoryError"] * 3 + ["(1.0, 0.0)"]


@pytest.mark.skipif(shutil.which("cc") is None, reason="no C compiler")
def test_entropy_failure_is_a_panic(python, tmp_path):
    # A stand-in getrandom that always fails, loaded ahead of the C library.
    source = tmp_path / "no_entropy.c"
    source.write_text(
        "#include <errno.h>\n#include <stddef.h>\n#include <sys/types.h>\n"
        "ssize_t getrandom(void *buf, size_t len, unsigned flags) { (void)buf; (void)len; (void)flags;"
        " errno = ENOSYS; return -1; }\n")
    library = tmp_path / "no_entropy.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(library), str(source)], check=True)
    result = python("""
        import errno
        import simulator_statevector as m
        for call in (lambda: m.StateVecPy(2), lambda: m.QuantumCircuit(2).statevector(),
                     lambda: m.QuantumCircuit(2).run(5)):
            try:
                call()
            except BaseException as e:
                print(type(e).__name__, str(e) == f"from_entropy failed: OS Error: {errno.ENOSYS}")
        print(m.StateVecPy(2, seed=1).measure_counts(3), m.QuantumCircuit(1).run(2, seed=4))
    """, LD_PRELOAD=str(library))
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["PanicException True"] * 3 + ["{'00': 3} {'0': 2}"]
