"""Sampler, Estimator and Backend spread over a process pool and a two-worker Dask cluster: the same bits as in process."""
import concurrent.futures
import multiprocessing

import numpy as np
import pytest

qiskit = pytest.importorskip("qiskit", reason="the Qiskit package needs qiskit: pip install '.[qiskit]'")

from qiskit.circuit.library import efficient_su2  # noqa: E402
from qiskit.quantum_info import SparsePauliOp  # noqa: E402

from simulator_statevector_qiskit import Backend, Estimator, Sampler  # noqa: E402
from test_qiskit_dynamic import conditional, phase_estimation  # noqa: E402
from test_qiskit_primitives import registers_circuit  # noqa: E402


@pytest.fixture(scope="module", params=["process pool", "dask"])
def executor(request):
    if request.param == "process pool":
        with concurrent.futures.ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("spawn")) as pool:
            yield pool
    else:
        distributed = pytest.importorskip("distributed", reason="Dask is not installed: pip install '.[test]'")
        with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                      dashboard_address=None) as cluster, distributed.Client(cluster) as client:
            client.wait_for_workers(2)
            yield client.get_executor()


CIRCUIT = efficient_su2(6, reps=1)
VALUES = np.random.default_rng(1).uniform(-3, 3, (5, 4, CIRCUIT.num_parameters))


def test_sampler(executor):
    pubs = [(CIRCUIT.measure_all(inplace=False), VALUES, 300), registers_circuit(), (conditional(), None, 500)]
    ours = Sampler(seed=6, executor=executor).run(pubs).result()
    local = Sampler(seed=6).run(pubs).result()
    for o, l in zip(ours, local):
        assert list(o.data) == list(l.data)
        for name in o.data:
            assert np.array_equal(o.data[name].array, l.data[name].array)


def test_estimator(executor):
    observables = [[SparsePauliOp(["XYZIIZ", "ZZZZZZ"], [0.5, 1.5])], ["IIXXII"]]
    pubs = [(CIRCUIT, observables, VALUES[:, 0]), (CIRCUIT, "ZIIIIZ", VALUES)]
    ours = Estimator(executor=executor).run(pubs).result()
    local = Estimator().run(pubs).result()
    for o, l in zip(ours, local):
        assert o.data.evs.tobytes() == l.data.evs.tobytes()


def test_backend(executor):
    circuits = [CIRCUIT.assign_parameters(v).measure_all(inplace=False) for v in VALUES[:, 0]] + [registers_circuit()]
    circuits += [conditional(), phase_estimation(phase=0.3)]
    ours = Backend(executor=executor).run(circuits, shots=200, seed_simulator=2, memory=True).result()
    local = Backend().run(circuits, shots=200, seed_simulator=2, memory=True).result()
    assert [ours.get_memory(i) for i in range(8)] == [local.get_memory(i) for i in range(8)]
