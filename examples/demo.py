"""A short tour of simulator_statevector: a Bell state three ways."""
import simulator_statevector as m

# Gates act at once on a StateVecPy.
sv = m.StateVecPy(2, seed=7)
sv.h(0)
sv.cx(0, 1)
print("Bell state, amplitude by amplitude:")
for i in range(sv.length()):
    print(f"  {i:02b}: {sv.amplitude(i)}")
print("as a NumPy array:", sv.amplitudes())
print("1000 shots, seed 42:", dict(sorted(sv.measure_counts(1000, seed=42).items())))

# A QuantumCircuit records gates and replays them on a fresh state.
qc = m.QuantumCircuit(3)
qc.h(0)
qc.cx(0, 1)
qc.cx(1, 2)
print("GHZ circuit, 1000 shots, seed 42:", dict(sorted(qc.run(1000, seed=42).items())))
print("GHZ statevector:", qc.statevector())

# The same circuit applied in place to an existing state.
ghz = m.StateVecPy(3, seed=1)
qc.apply_gates(ghz)
print("applied in place, amplitude 7:", ghz.amplitude(7))
