"""examples/sweep_dask.py: a sweep on two worker processes gives the in-process results bit for bit."""
import pathlib
import subprocess
import sys

import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parents[1] / "examples"
sys.path.insert(0, str(EXAMPLES))
distributed = pytest.importorskip("distributed", reason="the Dask sweep needs dask[distributed]: pip install '.[test]'")

import sweep_dask  # noqa: E402


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        client.wait_for_workers(2)
        yield client


@pytest.mark.parametrize("shots", [200, 0], ids=["counts", "amplitudes"])
def test_the_sweep_on_two_workers_equals_the_sweep_in_process(client, shots):
    points = sweep_dask.grid(n_qubits=6, layers=2, steps=4, shots=shots, seed=3)
    with distributed.get_task_stream(client) as stream:
        remote = sweep_dask.sweep(client, points)
    assert len({record["worker"] for record in stream.data}) == 2, "both workers take tasks"
    local = [sweep_dask.simulate(point) for point in points]
    if shots:
        assert remote == local
        assert len({tuple(sorted(counts.items())) for counts in local}) > 1, "the angles change the counts"
    else:
        assert [a.tobytes() for a in remote] == [a.tobytes() for a in local]


def test_the_script_starts_its_own_local_cluster():
    result = subprocess.run([sys.executable, str(EXAMPLES / "sweep_dask.py"), "--qubits", "4", "--steps", "2",
                             "--workers", "2"], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].startswith("<Z...Z> over 4 qubits") and len(lines) == 3
    assert lines[1].split() == ["+1.000", "+1.000"]  # theta = 0: every circuit leaves |0000>
