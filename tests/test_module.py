"""The module and its two classes as Python sees them before any method body runs."""
import inspect
import sys

import pytest

import simulator_statevector as m
from simulator_statevector import QuantumCircuit, StateVecPy

GATES = ["x", "y", "z", "h", "s", "sdg", "t", "tdg", "sx", "sxdg", "rx", "ry", "rz",
         "cx", "swap", "cy", "cz", "ccx", "cswap", "cp"]


def public(cls):
    return [name for name in vars(cls) if not name.startswith("__")]


def test_module_attributes():
    assert m.__all__ == ["StateVecPy", "QuantumCircuit"]
    assert m.__doc__ == ""
    assert not hasattr(m, "PanicException")


@pytest.mark.parametrize("cls, signature", [(StateVecPy, "(n_qubits, seed=None)"), (QuantumCircuit, "(n_qubits)")])
def test_class_identity(cls, signature):
    assert cls.__module__ == "builtins"
    assert cls.__qualname__ == cls.__name__
    assert repr(cls) == f"<class 'builtins.{cls.__name__}'>"
    assert cls.__doc__ == ""
    with pytest.raises(TypeError, match="is not an acceptable base type"):
        type("Sub", (cls,), {})


@pytest.mark.skipif(sys.version_info < (3, 10),
                    reason="before 3.10 the interpreter drops the signature of a class made by PyType_FromSpec")
@pytest.mark.parametrize("cls, signature", [(StateVecPy, "(n_qubits, seed=None)"), (QuantumCircuit, "(n_qubits)")])
def test_class_signature(cls, signature):
    assert cls.__text_signature__ == signature
    assert str(inspect.signature(cls)) == signature


def test_method_tables_in_order():
    assert public(StateVecPy) == (["h_cpp", "x_cpp", "cx_cpp", "ccx_cpp", "cswap_cpp", "amplitude", "amplitudes",
                                   "statevector", "length"] + GATES + ["measure_counts", "check_qubit", "n_qubits"])
    assert public(QuantumCircuit) == GATES + ["run", "statevector", "apply_gates"]


@pytest.mark.parametrize("cls, name, signature, doc", [
    (StateVecPy, "h", "($self, q)", None),
    (StateVecPy, "rx", "($self, q, theta)", "RX(θ) on qubit q: exp(-i θ X / 2)."),
    (StateVecPy, "sxdg", "($self, q)", "√X dagger (SXdg) on qubit q. Matrix = (1/2)[[1-i, 1+i],[1+i,1-i]]."),
    (StateVecPy, "cp", "($self, control, target, theta)", None),
    (StateVecPy, "measure_counts", "($self, shots, seed=None)", None),
    (StateVecPy, "amplitudes", "($self)", None),
    (StateVecPy, "cswap_cpp", "($self, c, t1, t2)", None),
    (QuantumCircuit, "rx", "($self, q, theta)", None),
    (QuantumCircuit, "cp", "($self, c, t, theta)", None),
    (QuantumCircuit, "run", "($self, shots, seed=None)", None),
    (QuantumCircuit, "apply_gates", "($self, sv)", None),
])
def test_method_signatures_and_docs(cls, name, signature, doc):
    method = getattr(cls, name)
    assert method.__text_signature__ == signature
    assert method.__doc__ == doc


def test_n_qubits_attribute():
    sv = StateVecPy(3, seed=0)
    assert sv.n_qubits == 3
    assert StateVecPy.n_qubits.__doc__ == ""
    with pytest.raises(AttributeError):
        sv.n_qubits = 4
    with pytest.raises(AttributeError):
        del sv.n_qubits
    assert not hasattr(QuantumCircuit(3), "n_qubits")


def test_construction():
    sv = StateVecPy(1)
    assert sv.length() == 2 and sv.amplitude(0) == (1.0, 0.0) and sv.amplitude(1) == (0.0, 0.0)
    assert StateVecPy(3, seed=5).length() == 8
    assert type(sv.amplitude(0)) is tuple
    for n in (0, 31):
        QuantumCircuit(n).h(5)  # recording never validates
    sv.check_qubit(0)
    assert sv.check_qubit(0) is None


def test_no_arguments_methods_refuse_arguments():
    with pytest.raises(TypeError):
        StateVecPy(1).length(1)
    with pytest.raises(TypeError):
        QuantumCircuit(1).statevector(1)


def test_recording_returns_none_and_accepts_anything():
    qc = QuantumCircuit(2)
    for name in GATES:
        method = getattr(qc, name)
        arity = len(inspect.signature(method).parameters)
        assert method(*range(5, 5 + arity)) is None
    assert qc.cx(1, 1) is None and qc.swap(2, 2) is None and qc.rx(0, float("nan")) is None
