"""The bridge of simulator_statevector_qiskit: translation, OpenQASM input, and the errors for what cannot run."""
import struct

import numpy as np
import pytest

from simulator_statevector import QuantumCircuit

qiskit = pytest.importorskip("qiskit", reason="the Qiskit package needs qiskit: pip install '.[qiskit]'")

from qiskit.circuit import Parameter  # noqa: E402
from qiskit.exceptions import QiskitError  # noqa: E402
from qiskit.quantum_info import Statevector  # noqa: E402

from simulator_statevector_qiskit import UnsupportedCircuitError, from_qasm2, from_qasm3, from_qiskit, gate_list  # noqa: E402

# Every gate once, with operands out of order and distinct angles: (name, qubits, angles).
ALL_GATES = [("x", (2,), ()), ("y", (0,), ()), ("z", (1,), ()), ("h", (2,), ()), ("h", (0,), ()),
             ("s", (1,), ()), ("sdg", (2,), ()), ("t", (0,), ()), ("tdg", (1,), ()), ("sx", (2,), ()),
             ("sxdg", (0,), ()), ("rx", (1,), (0.25,)), ("ry", (2,), (-1.5,)), ("rz", (0,), (2.75,)),
             ("cx", (2, 0), ()), ("swap", (0, 2), ()), ("cy", (1, 2), ()), ("cz", (2, 1), ()),
             ("ccx", (2, 0, 1), ()), ("cswap", (1, 2, 0), ()), ("cp", (2, 1), (0.125,))]


def bits(values):
    return [struct.pack("<dd", v.real, v.imag) for v in values]


def recorded(n_qubits, gates):
    """The gates recorded by hand, as a user of this module would."""
    circuit = QuantumCircuit(n_qubits)
    for name, qubits, angles in gates:
        getattr(circuit, name)(*qubits, *angles)
    return circuit


def per_qubit(gates, n_qubits=3):
    """The gates that touch each qubit, in order: what transpiling keeps (disjoint gates may trade places)."""
    return {q: [g for g in gates if q in g[1]] for q in range(n_qubits)}


def qiskit_state(circuit):
    return Statevector(circuit.remove_final_measurements(inplace=False)).data


def test_the_twenty_gates_pass_through_unchanged():
    circuit = qiskit.QuantumCircuit(3)
    for name, qubits, angles in ALL_GATES:
        getattr(circuit, name)(*angles, *qubits)  # Qiskit takes the angle first
    gates, phase = gate_list(circuit)
    assert phase == 0.0
    assert gates == ALL_GATES
    ours, _ = from_qiskit(circuit)
    assert bits(ours.statevector()) == bits(recorded(3, ALL_GATES).statevector())


def test_other_gates_are_transpiled_and_the_phase_returned():
    circuit = qiskit.QuantumCircuit(3)
    circuit.h(0)
    circuit.p(0.5, 0)  # rz(0.5) up to a global phase of 0.25
    circuit.rzz(0.3, 0, 2)
    circuit.u(0.1, 0.2, 0.3, 1)
    circuit.mcx([0, 1], 2)
    gates, phase = gate_list(circuit)
    assert gates[:2] == [("h", (0,), ()), ("rz", (0,), (0.5,))]
    ours, phase = from_qiskit(circuit)
    assert np.abs(ours.statevector() * np.exp(1j * phase) - qiskit_state(circuit)).max() < 1e-14


# The gates that qasm2.dumps writes and benchmark suites use without defining them.
QASM_LEGACY = """OPENQASM 2.0;
include "qelib1.inc";
qreg q[4];
creg c[4];
h q;
sx q[0]; sxdg q[1]; swap q[0], q[3]; cswap q[2], q[0], q[1]; cp(pi/3) q[1], q[2]; p(0.4) q[3];
u(0.1, 0.2, 0.3) q[2]; rzz(0.7) q[0], q[1]; rxx(0.9) q[2], q[3]; rccx q[0], q[1], q[2];
barrier q;
h q[2];
measure q -> c;
"""


def test_qasm2_reads_the_gates_qiskit_writes_with_barriers_anywhere():
    expected = qiskit.qasm2.loads(QASM_LEGACY, custom_instructions=qiskit.qasm2.LEGACY_CUSTOM_INSTRUCTIONS)
    ours, phase = from_qasm2(QASM_LEGACY)
    assert np.abs(ours.statevector() * np.exp(1j * phase) - qiskit_state(expected)).max() < 1e-14


def test_qasm2_reads_what_qiskit_dumps():
    from qiskit.synthesis import synth_qft_full

    circuit = synth_qft_full(5)
    circuit.measure_all()
    ours, phase = from_qasm2(qiskit.qasm2.dumps(circuit))
    assert np.abs(ours.statevector() * np.exp(1j * phase) - qiskit_state(circuit)).max() < 1e-14


def test_qasm3():
    pytest.importorskip("qiskit_qasm3_import", reason="from_qasm3 needs qiskit-qasm3-import: pip install '.[qiskit]'")
    text = 'OPENQASM 3.0;\ninclude "stdgates.inc";\nqubit[2] q;\nh q[0];\ncx q[0], q[1];\nrz(0.5) q[1];\n'
    ours, phase = from_qasm3(text)
    assert np.abs(ours.statevector() * np.exp(1j * phase) - Statevector(qiskit.qasm3.loads(text)).data).max() < 1e-14


def test_final_measurements_are_dropped_and_the_keys_keep_qubit_0_on_the_right():
    circuit = qiskit.QuantumCircuit(3, 3)
    circuit.x(0)
    circuit.measure(0, 0)  # final for qubit 0 while other qubits still have gates
    circuit.x(2)
    circuit.barrier()
    circuit.measure([1, 2], [1, 2])
    ours, _ = from_qiskit(circuit)
    assert ours.run(10, seed=1) == {"101": 10}


def unsupported(kind):
    circuit = qiskit.QuantumCircuit(2, 2)
    circuit.h(0)
    if kind == "reset":
        circuit.reset(1)
    elif kind == "measure then gate":
        circuit.measure(0, 0)
        circuit.cx(0, 1)
    elif kind == "control flow":
        with circuit.if_test((circuit.clbits[0], 1)):
            circuit.x(1)
    elif kind == "initialize":
        circuit.initialize([0, 1], 1)
    return circuit


@pytest.mark.parametrize("kind, pattern", [
    ("reset", r"instruction 1 \('reset'\): resets"),
    ("measure then gate", r"instruction 2 \('cx'\): it acts on qubit 0 after its measurement \(instruction 1\)"),
    ("control flow", r"instruction 1 \('if_else'\): control flow"),
    ("initialize", r"instruction 1 \('initialize'\)"),
])
def test_what_cannot_be_simulated_is_named_with_its_position(kind, pattern):
    with pytest.raises(UnsupportedCircuitError, match=pattern) as caught:
        from_qiskit(unsupported(kind))
    assert isinstance(caught.value, ValueError) and isinstance(caught.value, QiskitError)
    assert str(caught.value).startswith("cannot simulate")


def test_unbound_parameters_are_named():
    circuit = qiskit.QuantumCircuit(1)
    circuit.rx(Parameter("theta"), 0)
    with pytest.raises(UnsupportedCircuitError, match=r"unbound parameters \(theta\)"):
        from_qiskit(circuit)
    ours, _ = from_qiskit(circuit.assign_parameters([0.5]))
    assert bits(ours.statevector()) == bits(recorded(1, [("rx", (0,), (0.5,))]).statevector())


def test_open_angles_are_filled_per_parameter_set():
    """Affine angles (what transpiling makes) in whole columns, others one by one: both as Qiskit binds them."""
    from simulator_statevector_qiskit._translate import template

    a, b = Parameter("a"), Parameter("b")
    circuit = qiskit.QuantumCircuit(2)
    circuit.rx(a, 0)
    circuit.cp(2 * a - b / 4 + 1, 0, 1)
    circuit.ry(b.sin(), 1)
    values = np.array([[0.5, -1.25], [3.0, 0.0]])
    t = template(circuit)
    table = t.angles(values)
    for row, (va, vb) in zip(table, values):
        named = {a: va, b: vb}
        expected = [float(e.bind({p: named[p] for p in e.parameters})) for e in t.expressions]
        assert np.allclose(row, expected, rtol=0, atol=1e-15)
    assert table[0, 0] == 0.5 and len(t.expressions) == 3


def test_import_without_qiskit_says_how_to_install_it(python):
    result = python("""
        import sys
        class NoQiskit:
            def find_spec(self, name, path=None, target=None):
                if name == "qiskit" or name.startswith("qiskit."):
                    raise ImportError("no qiskit here")
        sys.meta_path.insert(0, NoQiskit())
        try:
            import simulator_statevector_qiskit
        except ImportError as e:
            print(e)
        """)
    assert "pip install" in result.stdout and "[qiskit]" in result.stdout, result.stdout + result.stderr


def test_the_package_is_typed_and_documented():
    import importlib.resources

    import simulator_statevector_qiskit as package

    assert importlib.resources.files(package).joinpath("py.typed").is_file()
    for name in package.__all__:
        assert getattr(package, name).__doc__, name
    for cls in (package.Sampler, package.Estimator, package.Backend):
        for attribute in ("run",) + (("default_shots",) if cls is package.Sampler else ()):
            assert getattr(cls, attribute).__doc__, f"{cls.__name__}.{attribute}"


def test_the_package_type_checks(tmp_path):
    """mypy on the installed package (Qiskit itself ships no types, so its imports count as Any)."""
    import os
    import pathlib
    import subprocess
    import sys

    import simulator_statevector_qiskit as package

    where = pathlib.Path(package.__file__).resolve().parents[1]
    # mypy finds an installed typed package by itself, and refuses site-packages on its path.
    env = {**os.environ} if where.name == "site-packages" else {**os.environ, "MYPYPATH": str(where)}
    result = subprocess.run([sys.executable, "-m", "mypy", "--ignore-missing-imports", "--cache-dir",
                             str(tmp_path / "cache"), "-p", "simulator_statevector_qiskit"],
                            capture_output=True, text=True, cwd=tmp_path, timeout=600, env=env)
    assert result.returncode == 0, result.stdout + result.stderr


def test_the_readme_examples_run_as_written():
    """The Python blocks of the README's Qiskit section, in order, in one namespace."""
    import pathlib
    import re

    readme = (pathlib.Path(__file__).resolve().parents[1] / "README.md").read_text()
    section = readme.split("\n## Qiskit\n", 1)[1].split("\n## ", 1)[0]
    blocks = re.findall(r"```python\n(.*?)```", section, re.S)
    assert len(blocks) == 4
    namespace = {}
    for block in blocks:
        exec(compile(block, "README.md", "exec"), namespace)
    assert namespace["evs"].shape == (3,)
    assert set(namespace["counts"]) == {"00", "11"}
    assert set(namespace["bits"].slice_bits(2).get_counts()) == {"0", "1"}
    amplitudes = namespace["amplitudes"]
    expected = np.full(32, 2 ** -2.5)
    expected[16:] *= -1
    expected[[0b00110, 0b10110]] *= -1
    assert amplitudes.shape == (32,) and np.abs(amplitudes - expected).max() < 1e-15
