"""The Qiskit primitives side by side: ours, Qiskit Aer's (one thread) and Qiskit's reference (Statevector*).

    python3 benchmarks/qiskit_primitives.py                  # every case, 3 rounds
    python3 benchmarks/qiskit_primitives.py --rounds 5 --case estimator-20q
    python3 benchmarks/qiskit_primitives.py --no-reference   # leave out Qiskit's reference primitives (slow)

Each round times every peer once on the same PUBs, peers interleaved, end to end (run() to
result(), translation included); the table gives the median of the rounds and each peer's time
over ours. Everything runs on one thread: ours without SIMULATOR_STATEVECTOR_THREADS, Aer with
max_parallel_threads=1, NumPy's and Qiskit's pools set to one thread before they load. The
machine may be shared: compare within one run, not across runs.
"""
import argparse
import os
import statistics
import time

for variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "RAYON_NUM_THREADS"):
    os.environ[variable] = "1"
os.environ.pop("SIMULATOR_STATEVECTOR_THREADS", None)

import numpy as np  # noqa: E402
from qiskit.circuit.library import efficient_su2  # noqa: E402
from qiskit.primitives import StatevectorEstimator, StatevectorSampler  # noqa: E402
from qiskit.quantum_info import SparsePauliOp  # noqa: E402

from simulator_statevector_qiskit import Estimator, Sampler  # noqa: E402


def random_observable(n_qubits, terms, seed=2):
    rng = np.random.default_rng(seed)
    labels = ["".join(rng.choice(list("IXYZ"), n_qubits)) for _ in range(terms)]
    return SparsePauliOp(labels, rng.normal(size=terms))


def values(circuit, *shape, seed=1):
    return np.random.default_rng(seed).uniform(-np.pi, np.pi, (*shape, circuit.num_parameters))


def estimator_case(n_qubits, sets):
    circuit = efficient_su2(n_qubits, reps=2)
    shape = (sets,) if sets > 1 else ()
    return [(circuit, random_observable(n_qubits, 100), values(circuit, *shape))]


def sampler_case(n_qubits, sets, shots):
    circuit = efficient_su2(n_qubits, reps=2)
    shape = (sets,) if sets > 1 else ()
    return [(circuit.measure_all(inplace=False), values(circuit, *shape), shots)]


# name -> (primitive kind, PUBs, what it measures)
CASES = {
    "estimator-20q": ("estimator", lambda: estimator_case(20, 1),
                      "EfficientSU2(20, reps=2), random 100-term SparsePauliOp, exact"),
    "estimator-12q-1000sets": ("estimator", lambda: estimator_case(12, 1000),
                               "EfficientSU2(12, reps=2), 100 terms, 1,000 parameter sets"),
    "sampler-20q-1e5shots": ("sampler", lambda: sampler_case(20, 1, 100_000),
                             "EfficientSU2(20, reps=2) measured, 10^5 shots"),
    "sampler-10q-1000sets": ("sampler", lambda: sampler_case(10, 1000, 1000),
                             "EfficientSU2(10, reps=2) measured, 1,000 parameter sets x 1,000 shots"),
}


# Qiskit's reference primitives take minutes on the cases of many parameter sets; they are timed
# where the targets compare with them.
REFERENCE_CASES = ("estimator-20q", "sampler-20q-1e5shots")


def peers(kind, reference):
    """name -> a function running the PUBs to a result."""
    from qiskit_aer.primitives import EstimatorV2 as AerEstimator
    from qiskit_aer.primitives import SamplerV2 as AerSampler

    one_thread = {"backend_options": {"max_parallel_threads": 1}}
    if kind == "estimator":
        found = {"ours": Estimator(), "aer": AerEstimator(options=one_thread)}
        if reference:
            found["qiskit reference"] = StatevectorEstimator()
    else:
        found = {"ours": Sampler(seed=1), "aer": AerSampler(seed=1, options=one_thread)}
        if reference:
            found["qiskit reference"] = StatevectorSampler(seed=1)
    return {name: (lambda pubs, p=p: p.run(pubs).result()) for name, p in found.items()}


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--case", action="append", choices=list(CASES), help="run only these cases")
    parser.add_argument("--no-reference", action="store_true", help="leave out Qiskit's Statevector primitives")
    args = parser.parse_args(argv)
    print(f"{'case':<24} {'peer':<17} {'median s':>9} {'/ ours':>7}   rounds")
    for name in args.case or CASES:
        kind, make, what = CASES[name]
        pubs = make()
        runners = peers(kind, not args.no_reference and name in REFERENCE_CASES)
        if kind == "estimator":  # the peers agree before they are timed
            ours = runners["ours"](pubs)[0].data.evs
            for peer, run in runners.items():
                if peer != "ours":
                    difference = float(np.max(np.abs(run(pubs)[0].data.evs - ours)))
                    assert difference < 1e-10, f"{name}: {peer} differs by {difference}"
        times = {peer: [] for peer in runners}
        for _ in range(args.rounds):
            for peer, run in runners.items():
                start = time.perf_counter()
                run(pubs)
                times[peer].append(time.perf_counter() - start)
        ours = statistics.median(times["ours"])
        print(f"# {name}: {what}")
        for peer, values_ in times.items():
            median = statistics.median(values_)
            print(f"{name:<24} {peer:<17} {median:9.3f} {median / ours:7.2f}   "
                  + " ".join(f"{v:.3f}" for v in values_), flush=True)


if __name__ == "__main__":
    main()
