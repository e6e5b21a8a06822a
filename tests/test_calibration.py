"""Input moments collected with hooks, and the error-feedback rounding."""

import pytest
import torch

import wzr
from wzr import calibration as cal


class Block(torch.nn.Module):
    """q/k/v share their input; v's input differs in the second batch only;
    o is called twice per forward; `never` is not called."""

    def __init__(self):
        super().__init__()
        for name in ("q", "k", "v", "o", "never"):
            setattr(self, name, torch.nn.Linear(8, 8))
        self.calls = 0

    def forward(self, x):
        self.calls += 1
        a = self.q(x) + self.k(x)
        b = self.v(x * 2 if self.calls == 2 else x)
        return self.o(self.o(a + b))


def recorded_inputs(model, names, data):
    seen = {n: [] for n in names}
    hooks = [
        getattr(model, n).register_forward_hook(
            lambda mod, args, out, n=n: seen[n].append(args[0].double().reshape(-1, 8))
        )
        for n in names
    ]
    for x in data:
        model(x)
    for h in hooks:
        h.remove()
    return {n: torch.cat(v) for n, v in seen.items()}


def test_moments_match_the_inputs_and_are_shared_only_while_equal():
    torch.manual_seed(0)
    model = Block()
    data = [torch.randn(2, 3, 8) for _ in range(3)]
    names = ["q", "k", "v", "o"]
    want = recorded_inputs(model, names, data)
    model.calls = 0
    H = cal.collect_input_moments(model, {n: getattr(model, n) for n in names}, data)
    for n in names:
        X = want[n]
        torch.testing.assert_close(H[n], X.T @ X / X.shape[0], rtol=1e-12, atol=1e-12)
        assert H[n].dtype == torch.float64
    assert H["q"] is H["k"] and H["q"] is not H["v"]
    assert not model.q._forward_hooks  # hooks removed


def test_moments_refuse_unreached_layers_and_empty_data():
    model = Block()
    with pytest.raises(ValueError, match="never reached never"):
        cal.collect_input_moments(model, {"q": model.q, "never": model.never}, [torch.randn(8)])
    with pytest.raises(ValueError, match="empty"):
        cal.collect_input_moments(model, {"q": model.q}, [])
    assert not model.never._forward_hooks


def correlated_inputs(n, rows, seed):
    g = torch.Generator().manual_seed(seed)
    mix = torch.randn(n, n, generator=g, dtype=torch.float64) / n**0.5
    X = torch.randn(rows, n, generator=g, dtype=torch.float64) @ mix
    return X + 0.5 * torch.randn(rows, 1, generator=g, dtype=torch.float64)


def test_block_ldl_factors_the_damped_moment():
    X = correlated_inputs(64, 512, 1)
    H = cal.damp(X.T @ X / 512)
    U = cal.block_ldl(H, 16)
    inner = torch.block_diag(*[torch.ones(16, 16, dtype=torch.bool)] * 4)
    assert torch.equal(U[inner], torch.block_diag(*[torch.eye(16, dtype=torch.float64)] * 4)[inner])
    assert torch.all(torch.tril(U)[~inner] == 0)
    Ui = torch.linalg.inv(U)
    B = Ui @ H @ Ui.T
    assert B[~inner].abs().max() < 1e-10 * H.abs().max()  # block diagonal


def test_feedback_lowers_output_error_of_grid_rounding():
    """With correlated inputs, error feedback trades weight error for output error."""
    X = correlated_inputs(128, 4096, 2)
    H = X.T @ X / X.shape[0]
    W = torch.randn(64, 128, generator=torch.Generator().manual_seed(3), dtype=torch.float64)
    step = 0.5
    calls = []

    def grid(j, target):
        calls.append(j)
        return torch.round(target / step) * step

    plain = grid(None, W)
    calls.clear()
    fed = cal.feedback_quantize(W, cal.damp(H), grid)
    assert calls == list(range(8))
    assert torch.equal(fed, torch.round(fed / step) * step)  # still on the grid
    err_plain, err_fed = cal.output_error(W, plain, H), cal.output_error(W, fed, H)
    assert err_fed < 0.85 * err_plain, (err_fed, err_plain)
    # The same through samples: tr(D H D^T) is the mean squared output error.
    D = fed - W
    torch.testing.assert_close(
        ((X @ D.T) ** 2).sum() / (X @ W.T).pow(2).sum(),
        torch.tensor(err_fed**2, dtype=torch.float64),
        rtol=1e-9,
        atol=0,
    )


def test_transform_domain_moment_matches_the_kernel_transform():
    n = 192  # blocks of 128 and 64
    X = correlated_inputs(n, 256, 4)
    sv = torch.randint(0, 2, (n,), generator=torch.Generator().manual_seed(5)).double() * 2 - 1
    table = wzr.functional.block_table(n, 128)
    Xr = wzr.functional.hadamard((X * sv).float(), table).double()
    Ht = cal.to_transform_domain(X.T @ X / 256, sv, table)
    torch.testing.assert_close(Ht, Xr.T @ Xr / 256, rtol=0, atol=1e-5 * float(Ht.abs().max()))
    torch.testing.assert_close(
        wzr.transform.hadamard64(X * sv, table), Xr, rtol=0, atol=1e-5 * float(X.abs().max())
    )


class Routed(torch.nn.Module):
    """A mixture-of-experts-like branch: `a` and `b` see the same input in
    the first batch; in the second `b` sees a new input, which the expert
    chosen for that batch (first reached then) sees too."""

    def __init__(self):
        super().__init__()
        for name in ("a", "b", "e0", "e1"):
            setattr(self, name, torch.nn.Linear(8, 8))

    def forward(self, x, expert):
        self.a(x)
        y = x if expert == 0 else x * 2
        self.b(y)
        return getattr(self, f"e{expert}")(y)


def test_moments_under_routing_are_each_layers_own():
    torch.manual_seed(1)
    model = Routed()
    data = [(torch.randn(3, 8), 0), (torch.randn(5, 8), 1), (torch.randn(2, 8), 1)]
    names = ["a", "b", "e0", "e1"]
    want = {n: [] for n in names}
    hooks = [
        getattr(model, n).register_forward_hook(
            lambda mod, args, out, n=n: want[n].append(args[0].double())
        )
        for n in names
    ]
    for item in data:
        model(*item)
    for h in hooks:
        h.remove()
    H = cal.collect_input_moments(model, {n: getattr(model, n) for n in names}, data)
    for n in names:
        X = torch.cat(want[n])
        torch.testing.assert_close(H[n], X.T @ X / X.shape[0], rtol=1e-12, atol=1e-12)
