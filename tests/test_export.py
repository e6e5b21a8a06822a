"""Deployment paths: torch.compile with the default (inductor) backend, and
torch.export packaged by AOTInductor, both giving the eager result."""

import pytest
import torch
from reference import N, make_layer

pytestmark = pytest.mark.export


@pytest.fixture(scope="module", autouse=True)
def one_compile_thread():
    # A pool of compile workers costs more to start than the few small
    # kernels here take to compile.
    with torch._inductor.config.patch(compile_threads=1):
        yield


@pytest.fixture(scope="module")
def model():
    torch.manual_seed(0)
    return torch.nn.Sequential(make_layer(R=2, R2=1), torch.nn.ReLU()).eval()


def test_inductor_matches_eager(model):
    # The layer alone: inductor calls the operator from its wrapper and has
    # no kernel of its own to compile (the packaged model below has one).
    torch._dynamo.reset()
    layer = model[0]
    compiled = torch.compile(layer, fullgraph=True)
    x = torch.randn(3, N)
    assert torch.equal(compiled(x), layer(x))


def test_export_and_aot_inductor_package_match_eager(model, tmp_path):
    x = torch.randn(3, N)
    ep = torch.export.export(model, (x,))
    targets = {str(n.target) for n in ep.graph.nodes if n.op == "call_function"}
    assert "wzr.fused_linear.default" in targets
    assert torch.equal(ep.module()(x), model(x))
    path = torch._inductor.aoti_compile_and_package(ep, package_path=str(tmp_path / "m.pt2"))
    runner = torch._inductor.aoti_load_package(path)
    assert torch.equal(runner(x), model(x))
