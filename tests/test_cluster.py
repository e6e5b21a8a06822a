"""quantize_model on executors: a real two-process Dask cluster, thread pools,
a worker killed mid-run, failures, and the command line on the cluster."""

import concurrent.futures as cf
import copy
import os
import signal
import threading
import time
from collections import OrderedDict

import pytest
import torch
from torch import nn

import wzr
from wzr.cluster import LayerError, dask_executor, run_layers

pytestmark = pytest.mark.cluster

distributed = pytest.importorskip("dask.distributed")


def tiny_model(seed=0):
    """Five layers of 8 to 64 tiles, the largest first (on a pool it finishes
    last, so units finish out of order)."""
    g = torch.Generator().manual_seed(seed)
    shapes = [(128, 128), (64, 64), (32, 64), (64, 128), (96, 64)]
    layers = OrderedDict()
    for i, (out_f, in_f) in enumerate(shapes):
        lin = nn.Linear(in_f, out_f, bias=i % 2 == 0)
        with torch.no_grad():
            lin.weight.copy_(torch.randn(out_f, in_f, generator=g))
            if lin.bias is not None:
                lin.bias.copy_(torch.randn(out_f, generator=g))
        layers[f"block{i}"] = lin
    return nn.Sequential(layers)


class Chain(nn.Module):
    """Two layers in a row, for calibration."""

    def __init__(self):
        super().__init__()
        self.up = nn.Linear(64, 128)
        self.down = nn.Linear(128, 64)

    def forward(self, x):
        return self.down(torch.relu(self.up(x)))


def calib_model():
    torch.manual_seed(1)
    return Chain()


def calib_batches():
    g = torch.Generator().manual_seed(2)
    mix = torch.randn(64, 64, generator=g)
    return [torch.randn(32, 64, generator=g) @ mix for _ in range(4)]


def assert_same_state(a, b):
    sa, sb = a.state_dict(), b.state_dict()
    assert list(sa) == list(sb)
    for key in sa:
        x, y = sa[key], sb[key]
        assert x.dtype == y.dtype and x.shape == y.shape, key
        assert torch.equal(
            x.view(-1).view(torch.uint8) if x.numel() else x,
            y.view(-1).view(torch.uint8) if y.numel() else y,
        ), key


SETTINGS = {
    "plain R=2": (tiny_model, dict(R=2, seed=5)),
    "R=3 + R2=2, calibration": (calib_model, dict(R=3, R2=2, seed=7, calibration=calib_batches())),
}


@pytest.fixture(scope="module")
def references():
    """In-process results, computed once."""
    out = {}
    for key, (build, kw) in SETTINGS.items():
        model = build()
        wzr.quantize_model(model, progress=False, **kw)
        out[key] = model
    return out


@pytest.fixture(scope="module")
def client():
    """One local cluster of two single-threaded worker processes for the module."""
    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None
    ) as cluster:
        with distributed.Client(cluster) as c:
            yield c


def _run(key, executor):
    build, kw = SETTINGS[key]
    model = build()
    report = wzr.quantize_model(model, progress=False, executor=executor, **kw)
    assert [r.name for r in report.layers] == [
        n for n, m in build().named_modules() if type(m) is nn.Linear
    ]
    return model


@pytest.mark.parametrize("key", list(SETTINGS))
def test_dask_cluster_gives_the_in_process_words(client, references, key):
    assert_same_state(_run(key, dask_executor(client)), references[key])


class _CountingPool(cf.ThreadPoolExecutor):
    """Records the most units held at once."""

    def __init__(self, workers):
        super().__init__(workers)
        self.held = self.most = 0
        self.lock = threading.Lock()

    def submit(self, fn, *args):
        with self.lock:
            self.held += 1
            self.most = max(self.most, self.held)
        fut = super().submit(fn, *args)
        fut.add_done_callback(lambda _: self._done())
        return fut

    def _done(self):
        with self.lock:
            self.held -= 1


def test_thread_pool_gives_the_in_process_words_with_bounded_units(references):
    with _CountingPool(2) as pool:
        assert_same_state(_run("plain R=2", pool), references["plain R=2"])
    assert 2 <= pool.most <= 4  # twice the workers at most
    with pytest.raises(ValueError, match="max_pending"):
        run_layers(iter([]), pool, work=wzr.models.quantize_layer, max_pending=0)


def _poisoned(bad="block0"):
    model = tiny_model()
    with torch.no_grad():
        getattr(model, bad).weight[1, 2] = float("nan")
    return model


@pytest.mark.parametrize("engine", ["threads", "dask"])
def test_failed_layer_is_named_and_model_unchanged(client, engine):
    model = _poisoned()
    before = copy.deepcopy(model)
    executor = dask_executor(client, retries=1) if engine == "dask" else cf.ThreadPoolExecutor(2)
    with pytest.raises(LayerError, match="block0") as info:
        wzr.quantize_model(model, progress=False, executor=executor)
    assert info.value.layer == "block0"
    assert all(type(m) is nn.Linear for m in model if m is not None)
    assert_same_state(model, before)
    if engine == "threads":
        executor.shutdown()


def test_in_process_failure_leaves_model_unchanged():
    model = _poisoned()
    before = copy.deepcopy(model)
    with pytest.raises(ValueError):
        wzr.quantize_model(model, progress=False)
    assert_same_state(model, before)


def test_worker_killed_mid_run_gives_the_same_words(client, references):
    """Kills a worker process of the test's cluster while it runs a unit;
    the scheduler re-runs its units on the other worker (and the nanny
    restarts it)."""
    pids = client.run(os.getpid)
    killed = []

    def killer():
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and not killed:
            busy = [w for w, keys in client.processing().items() if keys and w in pids]
            if busy:
                os.kill(pids[busy[0]], signal.SIGKILL)
                killed.append(busy[0])
                return
            time.sleep(0.005)

    thread = threading.Thread(target=killer)
    thread.start()
    try:
        model = _run("plain R=2", dask_executor(client))
    finally:
        thread.join()
    assert killed, "no unit was seen running"
    assert_same_state(model, references["plain R=2"])
    client.wait_for_workers(2, timeout=60)


def small_net():
    """Built by the command line from --module test_cluster:small_net."""
    return nn.Sequential(
        nn.Linear(128, 64), nn.GELU(), nn.Linear(64, 96, bias=False), nn.Linear(96, 64)
    )


@pytest.mark.parametrize("where", ["scheduler", "one local worker"])
def test_command_line_on_the_cluster(client, tmp_path, where):
    """--scheduler and --local-workers 1 write the very bytes that the
    command line writes in-process, and that quantize_model and
    save_quantized give."""
    from safetensors.torch import save_file

    from wzr.cli import main

    torch.manual_seed(3)
    net = small_net()
    save_file(net.state_dict(), str(tmp_path / "w.safetensors"))
    args = [
        "quantize",
        str(tmp_path / "w.safetensors"),
        "--module",
        "test_cluster:small_net",
        "--no-progress",
        "-q",
        "--seed",
        "4",
    ]
    engine = (
        ["--scheduler", client.scheduler.address]
        if where == "scheduler"
        else ["--local-workers", "1"]
    )
    out, local = tmp_path / "out.safetensors", tmp_path / "local.safetensors"
    assert main(args + ["-o", str(out)] + engine) == 0
    assert main(args + ["-o", str(local)]) == 0
    wzr.quantize_model(net, progress=False, seed=4)
    wzr.save_quantized(net, tmp_path / "ref.safetensors")
    assert out.read_bytes() == local.read_bytes() == (tmp_path / "ref.safetensors").read_bytes()
