"""examples/sweep_dask.py: a sweep through the Sampler on two worker processes gives the in-process results bit for bit."""
import pathlib
import subprocess
import sys

import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parents[1] / "examples"
sys.path.insert(0, str(EXAMPLES))
distributed = pytest.importorskip("distributed", reason="the Dask sweep needs dask[distributed]: pip install '.[test]'")
pytest.importorskip("qiskit", reason="the Dask sweep runs through the Qiskit package: pip install '.[qiskit]'")

import sweep_dask  # noqa: E402


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        client.wait_for_workers(2)
        yield client


@pytest.mark.parametrize("shots", [200, 0], ids=["counts", "exact"])
def test_the_sweep_on_two_workers_equals_the_sweep_in_process(client, shots):
    with distributed.get_task_stream(client) as stream:
        remote = sweep_dask.sweep(client.get_executor(), 6, 2, 4, shots, 3)
    assert len({record["worker"] for record in stream.data}) == 2, "both workers take tasks"
    local = sweep_dask.sweep(None, 6, 2, 4, shots, 3)
    assert remote.tobytes() == local.tobytes()
    assert len(set(local.ravel().tolist())) > 1, "the angles change the values"


def test_the_script_starts_its_own_local_cluster():
    result = subprocess.run([sys.executable, str(EXAMPLES / "sweep_dask.py"), "--qubits", "4", "--steps", "2",
                             "--workers", "2"], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].startswith("<Z...Z> over 4 qubits") and len(lines) == 3
    assert lines[1].split() == ["+1.000", "+1.000"]  # theta = 0: every circuit leaves |0000>
