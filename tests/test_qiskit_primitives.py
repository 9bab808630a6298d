"""Sampler and Estimator against Qiskit's reference primitives and Aer's, on the same PUBs."""
import numpy as np
import pytest

qiskit = pytest.importorskip("qiskit", reason="the Qiskit package needs qiskit: pip install '.[qiskit]'")

from qiskit import ClassicalRegister, QuantumRegister  # noqa: E402
from qiskit.circuit import Parameter, ParameterVector  # noqa: E402
from qiskit.circuit.library import efficient_su2  # noqa: E402
from qiskit.primitives import StatevectorEstimator, StatevectorSampler  # noqa: E402
from qiskit.quantum_info import SparsePauliOp, Statevector  # noqa: E402

from simulator_statevector_qiskit import Estimator, Sampler, UnsupportedCircuitError  # noqa: E402
from simulator_statevector_qiskit.bridge import from_qiskit  # noqa: E402

# A chi-square test at a false-alarm probability of 1e-6: a correct sampler fails it for one
# seed in a million. The seeds are fixed and the draws are the same bits on every machine, so a
# correct sampler that passes here passes everywhere; a wrong distribution (a swapped qubit, a
# wrong angle) gives p-values far below it at these shot counts.
P_THRESHOLD = 1e-6


def chi_square_p(counts, probabilities):
    """p-value of observed counts {outcome: n} against {outcome: p}; outcomes expected fewer than 5 times share a bin."""
    from scipy.stats import chi2

    shots = sum(counts.values())
    assert set(counts) <= {k for k, p in probabilities.items() if p > 0}, "an outcome of probability 0 was drawn"
    observed, expected, rest_o, rest_e = [], [], 0, 0.0
    for outcome, p in probabilities.items():
        if p * shots >= 5:
            observed.append(counts.get(outcome, 0))
            expected.append(p * shots)
        else:
            rest_o += counts.get(outcome, 0)
            rest_e += p * shots
    if rest_e > 0:
        observed.append(rest_o)
        expected.append(rest_e)
    observed, expected = np.array(observed), np.array(expected)
    statistic = float(np.sum((observed - expected) ** 2 / expected))
    return float(chi2.sf(statistic, max(len(observed) - 1, 1)))


def ansatz(n_qubits, reps=2):
    return efficient_su2(n_qubits, reps=reps)


def random_values(circuit, *shape, seed=1):
    return np.random.default_rng(seed).uniform(-np.pi, np.pi, (*shape, circuit.num_parameters))


def random_observable(n_qubits, terms, seed=2):
    rng = np.random.default_rng(seed)
    labels = ["".join(rng.choice(list("IXYZ"), n_qubits)) for _ in range(terms)]
    return SparsePauliOp(labels, rng.normal(size=terms))


# ---- Estimator ----

def estimator_pubs():
    """Every form of PUB: plain circuit, observables of every kind, bindings of several shapes, broadcasting."""
    plain = qiskit.QuantumCircuit(3)
    plain.h(0)
    plain.cx(0, 1)
    plain.ry(0.3, 2)
    plain.cp(0.7, 2, 0)
    circuit = ansatz(4)
    obs = random_observable(4, 12)
    return {
        "plain, one SparsePauliOp": (plain, SparsePauliOp(["ZZI", "XXY", "IIY"], [0.5, -1.0, 2.0])),
        "plain, Pauli strings": (plain, ["ZZI", "XYZ", "III"]),
        "bound, no values": (circuit.assign_parameters(random_values(circuit)), obs),
        "one parameter set": (circuit, obs, random_values(circuit)),
        "parameter sets (5,)": (circuit, obs, random_values(circuit, 5)),
        "observables (2, 1) x sets (3,)": (circuit, [[obs], ["ZIIX"]], random_values(circuit, 3)),
        "observables (3,) x sets (2, 3)": (circuit, [obs, "XXXX", {"YIZI": 0.25, "IIII": 1.0}],
                                           random_values(circuit, 2, 3)),
        "ObservablesArray (2, 2) x sets (2, 1)": (
            circuit, qiskit.primitives.containers.ObservablesArray([[obs, "ZZZZ"], ["IXIX", obs]]),
            random_values(circuit, 2, 1)),
        "final measurements ignored": (plain.measure_all(inplace=False), "ZZZ"),
    }


@pytest.mark.parametrize("name", list(estimator_pubs()))
def test_estimator_matches_the_reference(name):
    pub = estimator_pubs()[name]
    ours = Estimator().run([pub]).result()[0]
    reference = StatevectorEstimator().run([pub if name != "final measurements ignored" else
                                            (pub[0].remove_final_measurements(inplace=False), pub[1])]).result()[0]
    assert ours.data.evs.shape == reference.data.evs.shape == ours.data.stds.shape
    assert np.abs(ours.data.evs - reference.data.evs).max() < 1e-12
    assert not np.any(ours.data.stds)
    assert ours.metadata["target_precision"] == 0.0


def test_estimator_matches_aer():
    aer = pytest.importorskip("qiskit_aer", reason="Qiskit Aer is not installed: pip install '.[bench]'")
    import qiskit_aer.primitives  # noqa: F401
    circuit = ansatz(6)
    pub = (circuit, [random_observable(6, 30), "ZZZZZZ"], random_values(circuit, 4, 1))
    ours = Estimator().run([pub]).result()[0].data.evs
    theirs = aer.primitives.EstimatorV2().run([pub]).result()[0].data.evs
    assert np.abs(ours - theirs).max() < 1e-12


def test_estimator_precision_adds_the_reference_noise():
    circuit = ansatz(3)
    pubs = [(circuit, ["ZZZ", "XIY"], random_values(circuit, 4, 1)), (circuit, "IZI", random_values(circuit))]
    ours = Estimator(seed=11).run(pubs, precision=0.05).result()
    reference = StatevectorEstimator(seed=11).run(pubs, precision=0.05).result()
    for o, r in zip(ours, reference):
        assert np.abs(o.data.evs - r.data.evs).max() < 1e-12
        assert np.all(o.data.stds == 0.05) and o.metadata["target_precision"] == 0.05
    assert np.array_equal(Estimator(seed=11).run(pubs, precision=0.05).result()[0].data.evs, ours[0].data.evs)


def test_expectation_values_are_the_same_bits_on_any_thread_count(python):
    """18 qubits: the passes are shared out among two threads, and the sums must not change."""
    code = """
        import numpy as np
        from qiskit.circuit.library import efficient_su2
        from qiskit.quantum_info import SparsePauliOp
        from simulator_statevector_qiskit import Estimator, Sampler
        circuit = efficient_su2(18, reps=1)
        values = np.linspace(-3, 3, circuit.num_parameters)
        obs = SparsePauliOp(["XYZ" * 6, "Z" * 18, "IXIXIXIXIXIXIXIXIX", "Y" + "I" * 17], [0.5, 1.0, -2.0, 0.75])
        evs = Estimator().run([(circuit, obs, values)]).result()[0].data.evs
        bits = Sampler(seed=3).run([(circuit.measure_all(inplace=False), values, 40000)]).result()[0].data.meas
        import hashlib; print(float(evs).hex(), hashlib.sha256(bits.array.tobytes()).hexdigest())
        """
    one = python(code, SIMULATOR_STATEVECTOR_THREADS="1")
    two = python(code, SIMULATOR_STATEVECTOR_THREADS="2")
    assert one.returncode == 0 and two.returncode == 0, one.stderr + two.stderr
    assert one.stdout == two.stdout


# ---- Sampler ----

def counts_of(bit_array):
    return {int(k, 2): n for k, n in bit_array.get_counts().items()}


def test_sampler_counts_pass_a_statistical_test():
    circuit = ansatz(5, reps=1)
    values = random_values(circuit, 3)
    measured = circuit.measure_all(inplace=False)
    result = Sampler(seed=7).run([(measured, values, 20000)]).result()[0]
    assert result.data.meas.shape == (3,) and result.data.meas.num_shots == 20000
    for i in range(3):
        probabilities = dict(enumerate(Statevector(circuit.assign_parameters(values[i])).probabilities()))
        counts = counts_of(result.data.meas[i])
        assert chi_square_p(counts, probabilities) > P_THRESHOLD


def test_the_first_element_draws_what_the_module_draws():
    """The Sampler's shots of element 0 are those of QuantumCircuit.run with the same seed, in draw order."""
    circuit = ansatz(6, reps=1).assign_parameters(random_values(ansatz(6, reps=1)))
    for shots in (50, 30000):  # a bisection per shot, and a guided one
        ours = Sampler(seed=99).run([circuit.measure_all(inplace=False)], shots=shots).result()[0].data.meas
        module, _ = from_qiskit(circuit)
        assert ours.get_counts() == module.run(shots, seed=99)


def registers_circuit():
    """Basis state 1011 on qubits 3..0; registers of every layout."""
    q = QuantumRegister(4, "q")
    a, b, c = ClassicalRegister(3, "a"), ClassicalRegister(2, "b"), ClassicalRegister(10, "wide")
    circuit = qiskit.QuantumCircuit(q, a, b, c)
    circuit.x([0, 1, 3])
    circuit.h(2)
    circuit.h(2)
    circuit.measure(q[0], a[2])   # any qubit-to-bit map
    circuit.measure(q[3], a[0])
    circuit.measure(q[1], b[1])   # b[0] and a[1] unmeasured: 0
    circuit.measure(q[1], c[9])   # one qubit into several bits, several registers
    circuit.measure(q[3], c[8])
    circuit.measure(q[2], c[0])
    return circuit


@pytest.mark.parametrize("shots", [1, 7])
def test_registers_read_like_the_reference(shots):
    circuit = registers_circuit()
    ours = Sampler(seed=1).run([circuit], shots=shots).result()[0]
    reference = StatevectorSampler(seed=1).run([circuit], shots=shots).result()[0]
    assert list(ours.data) == list(reference.data) == ["a", "b", "wide"]
    for name in ("a", "b", "wide"):
        assert ours.data[name].num_bits == reference.data[name].num_bits
        assert ours.data[name].get_bitstrings() == reference.data[name].get_bitstrings()
    assert ours.data["a"].get_bitstrings()[0] == "101" and ours.data["wide"].get_bitstrings()[0] == "1100000000"
    assert ours.metadata["shots"] == shots


def flip_circuit():
    """Qubit k flips when parameter k is pi, stays when 0: every outcome is certain."""
    theta = ParameterVector("t", 3)
    circuit = qiskit.QuantumCircuit(3)
    for k in range(3):
        circuit.rx(theta[k], k)
    circuit.measure_all()
    return circuit


@pytest.mark.parametrize("shape", [(), (4,), (2, 3), (2, 1, 2)])
def test_bindings_of_any_shape(shape):
    circuit = flip_circuit()
    values = np.random.default_rng(5).choice([0.0, np.pi], size=(*shape, 3))
    pubs = [(circuit, values), (circuit, values, 3)]
    ours = Sampler(default_shots=5, seed=2).run(pubs).result()
    reference = StatevectorSampler(default_shots=5, seed=2).run(pubs).result()
    for o, r, shots in zip(ours, reference, (5, 3)):
        assert o.data.meas.shape == r.data.meas.shape == shape
        assert o.data.meas.num_shots == shots
        assert np.array_equal(o.data.meas.array, r.data.meas.array)


def test_run_shots_and_seeds():
    circuit = ansatz(4, reps=1).measure_all(inplace=False)
    values = random_values(ansatz(4, reps=1), 2)

    def run(sampler, **options):
        return sampler.run([(circuit, values)], **options).result()[0].data.meas.array

    assert run(Sampler(), shots=11).shape == (2, 11, 1)
    assert run(Sampler(default_shots=13)).shape == (2, 13, 1)
    assert np.array_equal(run(Sampler(seed=4)), run(Sampler(seed=4)))
    assert not np.array_equal(run(Sampler(seed=4)), run(Sampler(seed=5)))
    assert np.array_equal(run(Sampler(seed=np.random.default_rng(4))), run(Sampler(seed=np.random.default_rng(4))))
    # Each element draws from its own place in the keystream: equal parameter sets, different shots.
    twice = Sampler(seed=4).run([(circuit, np.stack([values[0], values[0]]), 200)]).result()[0].data.meas.array
    assert not np.array_equal(twice[0], twice[1])


def test_measurements_that_are_not_final_run_in_the_sampler_and_raise_in_the_estimator():
    circuit = qiskit.QuantumCircuit(2, 2)
    circuit.h(0)
    circuit.measure(0, 0)
    circuit.x(0)
    circuit.measure(0, 1)
    assert Sampler(seed=1).run([circuit], shots=100).result()[0].data.c.get_counts().keys() == {"01", "10"}
    with pytest.raises(UnsupportedCircuitError, match=r"instruction 2 \('x'\): it acts on qubit 0 after its measurement"):
        Estimator().run([(circuit, "ZZ")])


def test_sampler_matches_aer_layout():
    aer = pytest.importorskip("qiskit_aer", reason="Qiskit Aer is not installed: pip install '.[bench]'")
    import qiskit_aer.primitives  # noqa: F401
    circuit = registers_circuit()
    ours = Sampler(seed=1).run([circuit], shots=4).result()[0]
    theirs = aer.primitives.SamplerV2(seed=1).run([circuit], shots=4).result()[0]
    for name in ("a", "b", "wide"):
        assert ours.data[name].get_counts() == theirs.data[name].get_counts()
