"""The random benchmark circuit as plain data, so that our module and every peer simulator get the
same gates: a list of (name, qubits, angle) with our gate names and operand order.

random_gates(n, count, random.Random(seed)) draws exactly what bench_run.random_circuit draws from
the same generator, gate for gate."""

ONE = ["x", "y", "z", "h", "s", "sdg", "t", "tdg", "sx", "sxdg"]


def random_gates(n, count, rng):
    """count gates over all twenty kinds on n >= 3 qubits: random kinds, distinct random operands
    and angles in [-3.2, 3.2]. angle is None for the gates that take none."""
    gates = []
    for _ in range(count):
        a, b, c = rng.sample(range(n), 3)
        kind = rng.randrange(5)
        if kind == 0:
            gates.append((rng.choice(ONE), (a,), None))
        elif kind == 1:
            gates.append((rng.choice(["rx", "ry", "rz"]), (a,), rng.uniform(-3.2, 3.2)))
        elif kind == 2:
            gates.append((rng.choice(["cx", "swap", "cy", "cz"]), (a, b), None))
        elif kind == 3:
            gates.append((rng.choice(["ccx", "cswap"]), (a, b, c), None))
        else:
            gates.append(("cp", (a, b), rng.uniform(-3.2, 3.2)))
    return gates


KINDS = {"x": 1, "y": 1, "z": 1, "h": 1, "s": 1, "sdg": 1, "t": 1, "tdg": 1, "sx": 1, "sxdg": 1, "rx": 1,
         "ry": 1, "rz": 1, "cx": 2, "swap": 2, "cy": 2, "cz": 2, "ccx": 3, "cswap": 3, "cp": 2}
ANGLED = {"rx", "ry", "rz", "cp"}


def uniform_kind_gates(n, count, rng):
    """count gates, each of a kind drawn uniformly from the twenty (so about two thirds act on one
    qubit), on distinct random qubits, angles in [-3.2, 3.2]; the same form as random_gates."""
    gates = []
    kinds = sorted(KINDS)
    for _ in range(count):
        name = rng.choice(kinds)
        qubits = tuple(rng.sample(range(n), KINDS[name]))
        gates.append((name, qubits, rng.uniform(-3.2, 3.2) if name in ANGLED else None))
    return gates


def apply(target, gates):
    """Calls target.<name>(*qubits[, angle]) for each gate: target is a QuantumCircuit or a
    StateVecPy of our module."""
    for name, qubits, angle in gates:
        if angle is None:
            getattr(target, name)(*qubits)
        else:
            getattr(target, name)(*qubits, angle)
    return target
