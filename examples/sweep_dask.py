"""A parameter sweep on a Dask cluster: one circuit shape, a grid of rotation angles, one task per point.

    python3 examples/sweep_dask.py                               # a local cluster of worker processes
    python3 examples/sweep_dask.py --scheduler tcp://HOST:8786   # a running cluster

Each task receives plain data (a dict of numbers), builds its own circuit on the worker and returns
counts (a dict) or amplitudes (a NumPy array): no object of simulator_statevector is ever pickled.
Every worker needs simulator_statevector installed; this file's functions travel with the tasks.
"""
import argparse
import math
import sys

import numpy as np

import simulator_statevector


def build(n_qubits, layers, theta, phi):
    """The fixed shape: per layer, ry(theta) on every qubit, a ring of cx, then rz(phi) on every qubit."""
    circuit = simulator_statevector.QuantumCircuit(n_qubits)
    for _ in range(layers):
        for q in range(n_qubits):
            circuit.ry(q, theta)
        for q in range(n_qubits):
            circuit.cx(q, (q + 1) % n_qubits)
        for q in range(n_qubits):
            circuit.rz(q, phi)
    return circuit


def simulate(point):
    """One grid point: counts of `shots` shots with `seed`, or the amplitudes when shots is 0."""
    circuit = build(point["n_qubits"], point["layers"], point["theta"], point["phi"])
    if point["shots"]:
        return circuit.run(point["shots"], seed=point["seed"])
    return circuit.statevector()


def grid(n_qubits, layers, steps, shots, seed):
    """steps x steps points, theta and phi each from 0 to pi; every point has its own seed."""
    angles = [math.pi * i / max(steps - 1, 1) for i in range(steps)]
    return [dict(n_qubits=n_qubits, layers=layers, theta=theta, phi=phi, shots=shots, seed=seed + i * steps + j)
            for i, theta in enumerate(angles) for j, phi in enumerate(angles)]


def sweep(client, points):
    """The results of simulate for every point, computed on the cluster, in the order of the points."""
    if __name__ != "__main__":  # imported, not run: send this module's functions by value, as for a script
        import cloudpickle
        cloudpickle.register_pickle_by_value(sys.modules[__name__])
    return client.gather(client.map(simulate, points))


def parity(result):
    """<Z...Z>: the mean of (-1)^(number of ones), from counts or from amplitudes."""
    if isinstance(result, dict):
        return sum(n * (-1) ** key.count("1") for key, n in result.items()) / sum(result.values())
    signs = np.array([(-1) ** bin(k).count("1") for k in range(len(result))])
    return float(np.sum(signs * np.abs(result) ** 2))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scheduler", help="address of a running Dask scheduler (default: start a local cluster)")
    parser.add_argument("--workers", type=int, default=2, help="worker processes of the local cluster")
    parser.add_argument("--qubits", type=int, default=12)
    parser.add_argument("--layers", type=int, default=3)
    parser.add_argument("--steps", type=int, default=8, help="angles per axis: steps x steps circuits")
    parser.add_argument("--shots", type=int, default=1000, help="0 returns amplitudes instead of counts")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args(argv)
    from dask.distributed import Client, LocalCluster

    points = grid(args.qubits, args.layers, args.steps, args.shots, args.seed)
    if args.scheduler:
        with Client(args.scheduler) as client:
            results = sweep(client, points)
    else:
        with LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True) as cluster, \
                Client(cluster) as client:
            results = sweep(client, points)

    print(f"<Z...Z> over {args.qubits} qubits, {args.layers} layers; rows theta, columns phi, 0 to pi")
    for i in range(args.steps):
        row = results[i * args.steps:(i + 1) * args.steps]
        print(" ".join(f"{parity(r):+.3f}" for r in row))
    return points, results


if __name__ == "__main__":
    main()
