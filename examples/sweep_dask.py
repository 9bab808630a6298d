"""A parameter sweep on a Dask cluster through the Qiskit Sampler: one circuit shape, a grid of rotation angles.

    python3 examples/sweep_dask.py                               # a local cluster of worker processes
    python3 examples/sweep_dask.py --scheduler tcp://HOST:8786   # a running cluster
    python3 examples/sweep_dask.py --shots 0                     # exact values through the Estimator

The grid is one PUB: a parametrised circuit and a (steps, steps, 2) array of angles. The Sampler
(or the Estimator) spreads its parameter sets over the cluster's workers in chunks through its
`executor` option, and the results are the same bits as in one process. Every worker needs
simulator_statevector[qiskit] installed; nothing else travels but numbers and packed gates.
"""
import argparse
import math

import numpy as np
from qiskit import QuantumCircuit
from qiskit.circuit import Parameter

from simulator_statevector_qiskit import Estimator, Sampler


def ansatz(n_qubits, layers):
    """The fixed shape: per layer, ry(theta) on every qubit, a ring of cx, then rz(phi) on every qubit."""
    theta, phi = Parameter("theta"), Parameter("phi")
    circuit = QuantumCircuit(n_qubits)
    for _ in range(layers):
        for q in range(n_qubits):
            circuit.ry(theta, q)
        for q in range(n_qubits):
            circuit.cx(q, (q + 1) % n_qubits)
        for q in range(n_qubits):
            circuit.rz(phi, q)
    return circuit


def grid(steps):
    """steps x steps parameter sets (theta, phi), each from 0 to pi, theta along the first axis."""
    angles = [math.pi * i / max(steps - 1, 1) for i in range(steps)]
    return np.array([[(theta, phi) for phi in angles] for theta in angles])


def sweep(executor, n_qubits, layers, steps, shots, seed):
    """<Z...Z> at every grid point, (steps, steps): from `shots` shots, or exact when shots is 0.

    `executor` is any concurrent.futures.Executor (None: this process)."""
    circuit, parity = ansatz(n_qubits, layers), "Z" * n_qubits
    values = {("theta", "phi"): grid(steps)}  # named: a bare array would follow the circuit's (sorted) parameters
    if shots:
        sampler = Sampler(seed=seed, executor=executor)
        bits = sampler.run([(circuit.measure_all(inplace=False), values, shots)]).result()[0].data.meas
        return bits.expectation_values(parity)
    return Estimator(executor=executor).run([(circuit, parity, values)]).result()[0].data.evs


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scheduler", help="address of a running Dask scheduler (default: start a local cluster)")
    parser.add_argument("--workers", type=int, default=2, help="worker processes of the local cluster")
    parser.add_argument("--qubits", type=int, default=12)
    parser.add_argument("--layers", type=int, default=3)
    parser.add_argument("--steps", type=int, default=8, help="angles per axis: steps x steps parameter sets")
    parser.add_argument("--shots", type=int, default=1000, help="0 gives exact values through the Estimator")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args(argv)
    from dask.distributed import Client, LocalCluster

    run = (args.qubits, args.layers, args.steps, args.shots, args.seed)
    if args.scheduler:
        with Client(args.scheduler) as client:
            table = sweep(client.get_executor(), *run)
    else:
        with LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True) as cluster, \
                Client(cluster) as client:
            table = sweep(client.get_executor(), *run)

    print(f"<Z...Z> over {args.qubits} qubits, {args.layers} layers; rows theta, columns phi, 0 to pi")
    for row in table:
        print(" ".join(f"{value:+.3f}" for value in row))
    return table


if __name__ == "__main__":
    main()
