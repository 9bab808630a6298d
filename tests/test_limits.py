"""At the limits of the machine: MemoryError before an allocation that would not fit (in child
processes under an address-space limit that they set themselves), the hold on states not yet
written, QuantumCircuit.statevector building its state in the array it returns, and long calls
ended by a signal."""
import re
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from simulator_statevector import QuantumCircuit, StateVecPy

linux_only = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc and Linux's ru_maxrss")

# Lets the child map `extra` more bytes than it has mapped now; unlimit() lifts the limit again.
LIMITS = """
import resource
import numpy  # before the limit: loading NumPy maps a lot
import simulator_statevector as m
def limit(extra):
    with open("/proc/self/statm") as f:
        size = int(f.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (size + extra, resource.RLIM_INFINITY))
def unlimit():
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
"""

UNITS = {"bytes": 1, "MiB": 2**20, "GiB": 2**30}
MESSAGE = re.compile(r"^not enough memory: needs ([\d.]+) (bytes|MiB|GiB), ([\d.]+) (bytes|MiB|GiB) available "
                     r"\((address-space limit|system memory|memory cgroup limit)(, less [\d.]+ (?:MiB|GiB) held "
                     r"for states not yet written)?\)$")


def parse(message):
    """(bytes needed, bytes available, limit, held part) of a MemoryError message."""
    match = MESSAGE.match(message)
    assert match, message
    need, need_unit, free, free_unit, limit, held = match.groups()
    return float(need) * UNITS[need_unit], float(free) * UNITS[free_unit], limit, held


@linux_only
@pytest.mark.parametrize("setup, call, extra, need", [
    ("", "m.StateVecPy(26, seed=1)", 2**28, 2**30),
    ("sv = m.StateVecPy(24, seed=1); sv.h(0)", "sv.amplitudes()", 2**26, 2**28),
    ("sv = m.StateVecPy(24, seed=1); sv.h(0)", "sv.statevector()", 2**26, 2**28),
    ("qc = m.QuantumCircuit(26); qc.h(0); qc.cx(0, 25)", "qc.statevector()", 2**28, 2**30),
    ("qc = m.QuantumCircuit(26); qc.h(0)", "qc.run(10, seed=1)", 2**28, 2**30),
    # The weight table (8 bytes an index) and, for run, after its fresh state of 64 MiB.
    ("sv = m.StateVecPy(22, seed=1); sv.h(0)", "sv.measure_counts(10**6, seed=1)", 2**24, 2**25),
    ("qc = m.QuantumCircuit(22); qc.h(0)", "qc.run(10**6, seed=1)", 2**26 + 2**24, 2**25),
    # The result: some 1.3 million distinct keys; every table fits, the dict of counts does not.
    ("sv = m.StateVecPy(21, seed=1)\nfor q in range(21): sv.h(q)", "sv.measure_counts(2 * 10**6, seed=1)", 2**27,
     None),
], ids=["StateVecPy", "amplitudes", "statevector", "circuit statevector", "run", "sampling table",
        "run sampling table", "counts"])
def test_memory_error_before_allocating(python, setup, call, extra, need):
    result = python(LIMITS + setup + f"""
limit({extra})
try:
    {call}
    print("no error")
except MemoryError as e:
    print(e)
unlimit()
{call}  # the same call works once memory allows it: nothing was left borrowed or half-built
print("ok")
""")
    assert result.returncode == 0, result.stderr
    message, ok = result.stdout.splitlines()
    needed, available, limit, _ = parse(message)
    assert ok == "ok"
    assert available < needed
    if need is None:
        assert needed > 2**27  # more than any table of this call: the dict's estimate
    else:
        assert abs(needed - need) <= 0.05 * need
    if limit == "address-space limit":
        assert available <= extra


@linux_only
def test_states_not_yet_written_are_held(python):
    # A fresh 30-qubit state costs no memory until written, but will take 16 GiB. Such states are
    # refused once their total would pass what the kernel says it can give, so they can never
    # all be written; and the hold goes with the state.
    result = python(LIMITS + """
def available():
    with open("/proc/meminfo") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("MemAvailable:"))
before = available()
states = []
try:
    while len(states) <= before // 2**34:
        states.append(m.StateVecPy(30, seed=1))
    print("no error")
except MemoryError as e:
    print(e)
print(len(states), before, available())
if states:
    states.pop()
    states.append(m.StateVecPy(30, seed=1))
    print(states[-1].amplitude(0), states[-1].length())
""")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    needed, available, limit, held = parse(lines[0])
    count, before, after = map(int, lines[1].split())
    assert needed == 2**34 and available < needed
    assert count * 2**34 <= max(before, after) + 2**30
    assert (held is not None) == (count > 0 and limit != "address-space limit")
    if count:
        assert lines[2] == "(1.0, 0.0) 1073741824"


@linux_only
def test_circuit_statevector_holds_one_state(python):
    # 2^25 amplitudes are 512 MiB; a temporary state beside the array would double the peak.
    result = python("""
        import resource
        import simulator_statevector as m
        qc = m.QuantumCircuit(25)
        for q in range(25):
            qc.h(q)
        a = qc.statevector()
        print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
        print(a.shape, a.dtype, a.flags.owndata, a.base is None, a.flags.writeable, a.flags.c_contiguous)
        print(a[0] == a[-1] == a[12345], a[0].imag == 0)
    """)
    assert result.returncode == 0, result.stderr
    peak_kib, flags, values = result.stdout.splitlines()
    assert int(peak_kib) * 1024 < 1.4 * 2**29
    assert flags == "(33554432,) complex128 True True True True"
    assert values == "True True"


# ---- signals ----

def interrupt(code, after, delay=0.3):
    """Runs `code` in a child, whose last line is the long call, sends SIGINT once the call is
    running, and returns the seconds from the signal to the KeyboardInterrupt and the lines that
    `after` prints."""
    *setup, call = textwrap.dedent(code).strip().splitlines()
    program = "\n".join([
        # Python leaves SIGINT ignored when it starts so (a background job of a script, nohup).
        "import signal", "signal.signal(signal.SIGINT, signal.default_int_handler)",
        "import time", "import simulator_statevector as m", *setup,
        "print('ready', flush=True)",
        "try:", f"    {call}", "    print('finished')",
        "except KeyboardInterrupt:", "    print(time.monotonic(), flush=True)",
        textwrap.dedent(after)])
    child = subprocess.Popen([sys.executable, "-c", program], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
    try:
        assert child.stdout.readline() == "ready\n", child.stderr.read()
        time.sleep(delay)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == 0, err
    stopped, *lines = out.splitlines()
    return float(stopped) - sent, lines


# Generous for a loaded machine; the checks come every few milliseconds.
PROMPT = 1.0

UNIFORM_SIGNS = """
    import numpy as np
    a = sv.amplitudes()
    mask = sum(1 << q for q in range(16) if a[1 << q].real < 0)
    index = np.arange(2**16)
    parity = np.zeros(2**16, dtype=np.int64)
    for q in range(16):
        if mask >> q & 1:
            parity ^= index >> q & 1
    print(np.array_equal(a.real, np.where(parity == 1, -abs(a[0].real), abs(a[0].real))), not a.imag.any())
    print(mask)
"""


@pytest.mark.parametrize("seed", [None, 9])
def test_interrupted_measure_counts(seed):
    # The generator stands where any failed call leaves it: re-seeded, or one draw on.
    elapsed, lines = interrupt(f"""
        sv = m.StateVecPy(3, seed=5); sv.h(0); sv.h(2)
        sv.measure_counts(2**62, seed={seed})
    """, f"""
        ref = m.StateVecPy(3, seed=5); ref.h(0); ref.h(2)
        ref.measure_counts(0, seed={seed})
        print(sv.measure_counts(100) == ref.measure_counts(100), sv.amplitude(1) == ref.amplitude(1))
    """)
    assert elapsed < PROMPT
    assert lines == ["True True"]


def test_interrupted_run():
    elapsed, lines = interrupt("""
        qc = m.QuantumCircuit(3); qc.h(0)
        qc.run(2**62, seed=1)
    """, """
        qc.x(1)  # recording takes the circuit's exclusive borrow: the run released its own
        counts = qc.run(10, seed=1)
        print(sum(counts.values()), sorted({key[1] for key in counts}))
    """)
    assert elapsed < PROMPT
    assert lines == ["10 ['1']"]


def test_interrupted_apply_gates_stops_between_gates():
    # z on each qubit in turn, on the uniform superposition: after k whole gates the signs are
    # those of a parity mask, either the lowest k mod 16 qubits or all the others. A gate cut
    # short would have negated only part of the amplitudes it selects.
    elapsed, lines = interrupt("""
        sv = m.StateVecPy(16, seed=1)
        for q in range(16): sv.h(q)
        qc = m.QuantumCircuit(16)
        for j in range(10**6): qc.z(j % 16)
        qc.apply_gates(sv)
    """, UNIFORM_SIGNS + """
    sv.x(0); qc.x(0)  # both borrows were released
    """)
    assert elapsed < PROMPT
    consistent, mask = lines
    assert consistent == "True True"
    assert int(mask) in {(1 << r) - 1 for r in range(16)} | {0xFFFF ^ ((1 << r) - 1) for r in range(16)}


def test_interrupted_circuit_statevector():
    elapsed, lines = interrupt("""
        m.QuantumCircuit(1).statevector()  # NumPy loaded before: the signal must meet the gates
        qc = m.QuantumCircuit(16)
        for j in range(10**6): qc.h(j % 16)
        qc.statevector()
    """, """
        qc.x(0)
        print(len(m.QuantumCircuit(2).statevector()))
    """)
    assert elapsed < PROMPT
    assert lines == ["4"]


# In a child: SIGALRM every millisecond, whose handler raises KeyboardInterrupt (as Ctrl-C's
# does) once `armed` is set and `ready()` holds, and disarms itself. Python runs the handler only
# where a call asks for signals, so a call that never asks runs to its end. Set `armed` right
# before the call and clear it right after, inside the `try`.
TICKS = """
import signal
armed = False
def tick(*_):
    global armed
    if armed and ready():
        armed = False
        raise KeyboardInterrupt
signal.signal(signal.SIGALRM, tick)
signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
"""


def ticking(setup, call):
    """A child's program: `setup`, then TICKS, then `call` (each indented as it likes)."""
    return textwrap.dedent(setup) + TICKS + textwrap.dedent(call)


@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs signal.setitimer and SIGALRM (POSIX)")
@pytest.mark.parametrize("n", [1, 2, 3, 4])
def test_interrupted_circuit_on_few_qubits(python, n):
    # So few amplitudes are replayed gate by gate, which must ask for signals too. Each rz turns
    # the phase of |1> on qubit 0 against |0> by theta, which counts the gates applied.
    result = python(ticking(f"""
        import cmath
        import simulator_statevector as m
        gates, theta = 300000, 1e-6
        qc = m.QuantumCircuit({n})
        for _ in range(gates):
            qc.rz(0, theta)
        sv = m.StateVecPy({n}, seed=1)
        sv.h(0)
        ready = lambda: True
    """, """
        try:
            armed = True
            qc.apply_gates(sv)
            armed = False
            print("finished")
        except KeyboardInterrupt:
            print("stopped")
        signal.setitimer(signal.ITIMER_REAL, 0)
        print(round(cmath.phase(complex(*sv.amplitude(1)) / complex(*sv.amplitude(0))) / theta), gates)
    """))
    assert result.returncode == 0, result.stderr
    stopped, counted = result.stdout.splitlines()
    applied, gates = map(int, counted.split())
    assert stopped == "stopped" and 0 <= applied < gates // 2


@linux_only
def test_interrupted_counts_dict(python):
    # About 3.6 million outcomes of 22 qubits in superposition: their dict takes some 400 MiB,
    # much more than anything before it. The handler raises once the process holds 128 MiB more
    # than before the call, which it does only while the dict is built, and notes how much it
    # holds then: a build that asks for signals stops soon after, one that does not builds the
    # whole dict before the handler runs.
    result = python(ticking("""
        import resource
        import simulator_statevector as m
        def resident_mib():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * resource.getpagesize() // 2**20
        sv = m.StateVecPy(22, seed=1)
        for q in range(22):
            sv.h(q)
        base = resident_mib()
        held = []
        def ready():
            held.append(resident_mib() - base)
            return held[-1] > 128
    """, """
        try:
            armed = True
            sv.measure_counts(2**23, seed=1)
            armed = False
            print("finished")
        except KeyboardInterrupt:
            print("stopped")
        signal.setitimer(signal.ITIMER_REAL, 0)
        print(held[-1], len(sv.measure_counts(10, seed=1)))
    """))
    assert result.returncode == 0, result.stderr
    stopped, last = result.stdout.splitlines()
    held_mib, usable = map(int, last.split())
    assert stopped == "stopped" and usable == 10
    assert held_mib < 128 + 96


@linux_only
def test_interrupted_array_copy(python):
    # A signal 5 ms into the copy of 512 MiB ends it: the new array never gets most of its pages.
    result = python("""
        import resource
        import signal
        import simulator_statevector as m
        def peak_mib():
            return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024
        def stop(*_):
            raise KeyboardInterrupt
        signal.signal(signal.SIGALRM, stop)
        m.StateVecPy(1).amplitudes()  # NumPy loaded before
        sv = m.StateVecPy(25, seed=1)
        sv.h(0)
        before = peak_mib()
        signal.setitimer(signal.ITIMER_REAL, 0.005)
        try:
            sv.amplitudes()
            print("finished")
        except KeyboardInterrupt:
            print("stopped", peak_mib() - before)
        print(sv.amplitude(1), len(sv.statevector()))
    """)
    assert result.returncode == 0, result.stderr
    stopped, usable = result.stdout.splitlines()
    word, added_mib = stopped.split()
    assert word == "stopped" and int(added_mib) < 256
    assert usable == "(0.7071067811865475, 0.0) 33554432"


def test_large_circuit_statevector_is_an_ordinary_array():
    # From 2 MiB the array lives in page-aligned mapped pages of the module's own; NumPy resizes
    # and frees it like any array it made, and the values are those of the gates called directly.
    qc, sv = QuantumCircuit(18), StateVecPy(18, seed=1)
    for target in (qc, sv):
        target.h(0)
        target.cx(0, 17)
        target.rz(17, 0.3)
        target.sx(9)
    a = qc.statevector()
    assert a.flags.owndata and a.base is None and a.ctypes.data % 4096 == 0
    assert a.tobytes() == sv.amplitudes().tobytes()
    b = a.copy()
    a.resize(2**19, refcheck=False)
    assert a[:2**18].tobytes() == b.tobytes() and not a[2**18:].any()
    a.resize(2**10, refcheck=False)
    assert a.tobytes() == b[:2**10].tobytes()
