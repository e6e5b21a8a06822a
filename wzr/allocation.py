"""Mixed rates under a bit budget: which layers get more bits.

Compressing a layer at a rate adds an error to its weights; the model's
loss grows by roughly ``sensitivity x relative MSE of the code at that
rate``.  This module measures both factors and splits a budget of bits
per weight between the layers so that the sum of these predicted losses is
smallest.

Sensitivity
-----------
The quantiser works in a randomly signed Hadamard domain, so its error
behaves like white noise on the weights: every entry of ``dW`` has
variance ``e * mean(W^2)``, with ``e`` the code's relative MSE.  To second
order, with the Hessian of the loss replaced by the (empirical) Fisher
information, the expected loss increase is

    E[dL] = 1/2 * e * mean(W^2) * mean over positions t of || dl_t / dW ||_F^2,

where l_t is the loss at position t (the model's loss is their mean) and
``dl_t/dW`` is ``M g_t x_t^T``, with x_t the layer's input, g_t the
gradient of the batch's loss at the layer's output, M the positions in the
batch.  (Summing the gradients over a sequence first keeps cross terms
between positions that are zero in expectation and only add noise:
``per="sequence"``, for comparison.)  One forward and one backward pass
over the calibration data gives every layer's figure at once
(:func:`layer_sensitivity`); the ``1/2 mean(W^2) mean ||dl_t/dW||^2`` part
is the layer's sensitivity, the loss increase per unit of relative MSE.

The loss is the model's own when its output carries one (``.loss``), else
the next-token cross entropy of its ``logits`` against the batch's token ids
(a causal language model called on token ids), else, for any other floating
output, a seeded random projection of it: its expected squared gradient is
the squared change of the output itself.  Without calibration data the
sensitivity is the weights' squared norm (the allocation then minimises the
total squared weight error).

Code error
----------
The relative MSE of each pair of stages (R, R2) was measured on a seeded
Gaussian matrix (:data:`CODE_ERROR`, :func:`measure_code_error`); the
quantiser makes every layer's weights nearly Gaussian in its transform
domain.  A second stage costs more error than a first stage of the same
total rate, so R2 = 1 is chosen only on top of R = 4.

Allocation
----------
Each layer takes one of the settings in :data:`SETTINGS` (first stage
R = 2..4, optionally a 1-bit second stage).  A setting costs ``R + R2``
bits for every weight the file stores: the packed words of both stages,
padding to the kernels' multiples included (what the report's "bits per
weight" counts); sign vectors, scales and biases are not counted.  The
budget is ``bits`` times the number of real weights.  Starting from the
cheapest setting everywhere, the allocation repeatedly takes the upgrade
(one layer to a dearer setting) with the largest predicted loss decrease per
added bit that still fits, until none fits or none helps: deterministic
(ties go to the earlier layer, then the cheaper setting), and never over
the budget.
"""

import math
from dataclasses import dataclass, field
from fractions import Fraction

import torch

from .calibration import call_model
from .validation import padded_shape

__all__ = [
    "SETTINGS",
    "CODE_ERROR",
    "code_error",
    "measure_code_error",
    "layer_sensitivity",
    "budget_range",
    "allocate",
    "Allocation",
]

#: (R, R2) settings a layer can take, in order of cost (bits per stored weight).
SETTINGS = ((2, None), (3, None), (2, 1), (4, None), (3, 1), (4, 1))


def _cost(setting):
    R, R2 = setting
    return R + (R2 or 0)


def _stored(shape):
    """Weights the packed words hold for a layer of this shape (padding included)."""
    m, k = padded_shape(*shape)
    return m * k


#: Relative MSE (||W - Q||^2 / ||W||^2) of the code at each setting, as
#: :func:`measure_code_error` gives it (tests/test_allocation.py checks it).
#: The Gaussian rate-distortion bound at b bits is 2^(-2b).
CODE_ERROR = {
    (2, None): 0.068967,
    (3, None): 0.017813,
    (2, 1): 0.018437,
    (4, None): 0.0046554,
    (3, 1): 0.0047943,
    (4, 1): 0.0012655,
}


def code_error(R, R2=None):
    """Relative MSE of the code at rates (R, R2) on Gaussian weights."""
    return CODE_ERROR[(R, R2)]


def measure_code_error(R, R2=None):
    """Relative MSE of the code at rates (R, R2) on a seeded 256 x 256
    Gaussian matrix (a minute of CPU time for all settings)."""
    from .modules import quantize

    w = torch.randn(256, 256, generator=torch.Generator().manual_seed(0))
    q = quantize(w, R, R2=R2, seed=0).dequantize().to(torch.float64)
    w = w.to(torch.float64)
    return float(((q - w) ** 2).sum() / (w**2).sum())


def _token_ids(batch):
    if isinstance(batch, dict):
        batch = batch.get("input_ids")
    elif isinstance(batch, (tuple, list)):
        batch = batch[0] if batch else None
    if isinstance(batch, torch.Tensor) and not batch.dtype.is_floating_point:
        return batch
    return None


def _field(out, key):
    if isinstance(out, dict) or hasattr(out, "keys"):
        try:
            return out[key]
        except (KeyError, TypeError):
            return None
    return getattr(out, key, None)


def default_loss(out, batch, generator):
    """The scalar whose Fisher information measures a layer's sensitivity
    (see the module's notes)."""
    loss = _field(out, "loss")
    if isinstance(loss, torch.Tensor) and loss.dim() == 0:
        return loss
    logits = _field(out, "logits")
    ids = _token_ids(batch)
    if (
        isinstance(logits, torch.Tensor)
        and ids is not None
        and logits.dim() == ids.dim() + 1
        and logits.shape[:-1] == ids.shape
        and ids.shape[-1] > 1
    ):
        return torch.nn.functional.cross_entropy(
            logits[..., :-1, :].reshape(-1, logits.shape[-1]).float(),
            ids[..., 1:].reshape(-1),
        )
    y = logits if isinstance(logits, torch.Tensor) else out
    if isinstance(y, (tuple, list)) and y and isinstance(y[0], torch.Tensor):
        y = y[0]
    if not isinstance(y, torch.Tensor) or not y.dtype.is_floating_point:
        raise TypeError(
            "sensitivity: the model's output has no loss, no logits for its token ids "
            "and is not a floating tensor; pass a sensitivity dict instead"
        )
    r = torch.randn(y.shape, generator=generator, dtype=torch.float32)
    # A mean over the positions (all but the last dimension), as the losses above.
    positions = y.numel() // y.shape[-1] if y.dim() and y.shape[-1] else 1
    return (y.float() * r).sum() / max(positions, 1)


def _grad_sq(x, g, per="token"):
    """(sum over groups of ||sum_t g_t x_t^T||_F^2 in float64, positions).

    A group is one position (``per="token"``, or any row of a 2-D input),
    or all positions of a leading index of a 3-D or larger input
    (``per="sequence"``)."""
    x, g = x.detach().double(), g.detach().double()
    if x.dim() <= 2 or per == "token":
        x, g = x.reshape(-1, x.shape[-1]), g.reshape(-1, g.shape[-1])
        return float(((x * x).sum(1) * (g * g).sum(1)).sum()), x.shape[0]
    x, g = x.reshape(x.shape[0], -1, x.shape[-1]), g.reshape(g.shape[0], -1, g.shape[-1])
    total = 0.0
    for b in range(x.shape[0]):
        # ||G^T X||_F^2 = <X^T X, G^T G>: the cheaper side's Gram matrices.
        if x.shape[1] < x.shape[2] + g.shape[2]:
            total += float(((x[b] @ x[b].T) * (g[b] @ g[b].T)).sum())
        else:
            total += float(((g[b].T @ x[b]) ** 2).sum())
    return total, x.shape[0] * x.shape[1]


def layer_sensitivity(model, modules, calibration, *, loss_fn=None, progress=None, per="token"):
    """Each layer's predicted loss increase per unit of relative MSE of its weights.

    Args:
        model: the module to run (its parameters are left untouched; their
            ``requires_grad`` flags are restored).
        modules: {name: nn.Linear (or transformers Conv1D) inside model}.
        calibration: iterable of model inputs (dict -> ``model(**x)``,
            tuple -> ``model(*x)``, else ``model(x)``).
        loss_fn: optional ``loss_fn(output, batch) -> scalar tensor``; by
            default the model's loss or next-token cross entropy (see above).
        progress: optional callable invoked once per calibration item.
        per: ``"token"`` (the default) keeps each position's own term of
            the Fisher information; ``"sequence"`` sums the gradients over
            a sequence first (the cross terms between its positions, zero
            in expectation, stay in: a noisier estimate of the same figure).

    Returns:
        {name: float >= 0} in the order of ``modules``.
    """
    if per not in ("token", "sequence"):
        raise ValueError(f"per must be 'token' or 'sequence', got {per!r}")
    gen = torch.Generator().manual_seed(0)
    loss_fn = loss_fn or (lambda out, batch: default_loss(out, batch, gen))
    acc = {name: 0.0 for name in modules}
    samples = {name: 0 for name in modules}
    seen = []
    handles = []
    flags = [(p, p.requires_grad) for p in model.parameters()]

    def hook_for(name):
        def hook(module, args, output):
            if args and isinstance(args[0], torch.Tensor) and isinstance(output, torch.Tensor):
                seen.append((name, args[0], output))

        return hook

    batches = 0
    try:
        for p, _ in flags:
            p.requires_grad_(False)
        for name, module in modules.items():
            module.weight.requires_grad_(True)
            handles.append(module.register_forward_hook(hook_for(name)))
        with torch.enable_grad():
            for item in calibration:
                seen.clear()
                loss = loss_fn(call_model(model, item), item)
                outs = [(n, x, y) for n, x, y in seen if y.requires_grad]
                grads = (
                    torch.autograd.grad(loss, [y for _, _, y in outs], allow_unused=True)
                    if outs
                    else []
                )
                for (name, x, _), g in zip(outs, grads):
                    if g is not None:
                        # The loss is a mean over the batch's M positions:
                        # a position's own loss gradient is M times its share.
                        sq, rows = _grad_sq(x, g, per)
                        acc[name] += rows * rows * sq
                        samples[name] += rows
                seen.clear()
                batches += 1
                if progress is not None:
                    progress()
    finally:
        for h in handles:
            h.remove()
        for p, flag in flags:
            p.requires_grad_(flag)
    if batches == 0:
        raise ValueError("calibration data is empty")
    out = {}
    for name, module in modules.items():
        w = module.weight.detach().double()
        mean_sq = float((w * w).mean()) if w.numel() else 0.0
        out[name] = 0.5 * mean_sq * acc[name] / max(samples[name], 1)
    return out


def weight_sensitivity(modules):
    """The data-free sensitivity: the squared norm of the weights."""
    return {n: float((m.weight.detach().double() ** 2).sum()) for n, m in modules.items()}


def budget_range(shapes):
    """(lowest, highest) reachable average bits per weight for layers of
    these (out, in) shapes, padding included."""
    real = sum(m * k for m, k in shapes)
    stored = sum(_stored(s) for s in shapes)
    lo, hi = _cost(SETTINGS[0]), max(_cost(s) for s in SETTINGS)
    return lo * stored / real, hi * stored / real


@dataclass
class Allocation:
    """The settings chosen for a budget and the figures they were chosen on."""

    budget: float
    rates: dict  # name -> (R, R2)
    sensitivity: dict  # name -> loss increase per unit relative MSE
    shapes: dict  # name -> (out, in)
    source: str = "fisher"  # "fisher", "weights" or "given"
    errors: dict = field(default_factory=dict)  # (R, R2) -> relative MSE

    @property
    def bits(self):
        """Achieved bits per weight: packed bits of both stages over the real weights."""
        real = sum(m * k for m, k in self.shapes.values())
        stored = sum(_stored(self.shapes[n]) * _cost(r) for n, r in self.rates.items())
        return stored / real if real else 0.0

    def predicted(self, name):
        return self.sensitivity[name] * self.errors[self.rates[name]]

    def lines(self):
        what = {
            "fisher": "Fisher information on the calibration data",
            "weights": "squared weight norm (no calibration data)",
            "given": "given",
        }[self.source]
        lines = [
            f"budget {self.budget:g} bits per weight: {self.bits:.4f} achieved (packed words "
            f"of both stages, padding included, over the real weights); sensitivity: {what}",
            f"{'layer':<40} {'R':>2} {'R2':>2} {'sensitivity':>12} {'pred. loss':>11}",
        ]
        for name, (R, R2) in self.rates.items():
            lines.append(
                f"{name:<40} {R:>2} {R2 or '-':>2} {self.sensitivity[name]:>12.4g} "
                f"{self.predicted(name):>11.4g}"
            )
        total = sum(self.predicted(n) for n in self.rates)
        lines.append(f"predicted loss increase (sum): {total:.4g}")
        return lines


def check_bits(bits):
    if isinstance(bits, bool) or not isinstance(bits, (int, float)) or not math.isfinite(bits):
        raise ValueError(f"bits must be a finite number of bits per weight, got {bits!r}")
    return float(bits)


def allocate(shapes, sensitivity, bits, source="given"):
    """Settings per layer for an average of at most ``bits`` bits per weight.

    Args:
        shapes: {name: (out_features, in_features)} in model order.
        sensitivity: {name: float >= 0}.
        bits: the budget, within :func:`budget_range` of the shapes.

    Returns:
        An :class:`Allocation`.

    Raises:
        ValueError: a budget outside the reachable range (the message names it),
            a missing or negative sensitivity.
    """
    bits = check_bits(bits)
    names = list(shapes)
    if not names:
        raise ValueError("no layer to allocate bits to")
    lo, hi = budget_range(list(shapes.values()))
    # Compared exactly: the budget in bits against integer costs.
    budget = Fraction(bits) * sum(m * k for m, k in shapes.values())
    lo_cost = sum(_stored(shapes[n]) * _cost(SETTINGS[0]) for n in names)
    if budget < lo_cost or bits > hi + 1e-12:
        raise ValueError(
            f"bits = {bits:g} is outside the reachable range {lo:.4f} to {hi:.4f} bits per "
            f"weight for these layers (settings R = 2..4 with an optional 1-bit second "
            f"stage; padded shapes cost their padding)"
        )
    sens = {}
    for n in names:
        s = sensitivity.get(n)
        if s is None or not isinstance(s, (int, float)) or not math.isfinite(s) or s < 0:
            raise ValueError(f"sensitivity of {n} must be a finite number >= 0, got {s!r}")
        sens[n] = float(s)
    errors = {s: code_error(*s) for s in SETTINGS}
    # Settings worth having: each dearer one must have a smaller error than
    # every cheaper one.
    useful = []
    for s in SETTINGS:
        if not useful or errors[s] < errors[useful[-1]]:
            if useful and _cost(s) == _cost(useful[-1]):
                useful[-1] = s
            else:
                useful.append(s)
    pick = {n: 0 for n in names}  # index into useful
    spent = lo_cost
    while True:
        best = None
        for i, n in enumerate(names):
            cur = useful[pick[n]]
            size = _stored(shapes[n])
            for j in range(pick[n] + 1, len(useful)):
                new = useful[j]
                extra = size * (_cost(new) - _cost(cur))
                if spent + extra > budget:
                    break
                gain = sens[n] * (errors[cur] - errors[new])
                if gain <= 0:
                    continue
                ratio = gain / extra
                if best is None or ratio > best[0]:
                    best = (ratio, n, j, extra)
        if best is None:
            break
        _, n, j, extra = best
        pick[n] = j
        spent += extra
    return Allocation(
        budget=bits,
        rates={n: useful[pick[n]] for n in names},
        sensitivity=sens,
        shapes=dict(shapes),
        source=source,
        errors=errors,
    )


def plan(model, layers, bits, calibration=None, sensitivity=None, progress=None):
    """The allocation :func:`wzr.quantize_model` uses for a budget.

    ``layers`` maps names to objects with ``module``, ``out_features`` and
    ``in_features``; the budget is checked before any data is run.
    ``progress``: optional callable invoked once per calibration item of the
    sensitivity pass.
    """
    shapes = {n: (m.out_features, m.in_features) for n, m in layers.items()}
    lo, hi = budget_range(list(shapes.values()))
    bits = check_bits(bits)
    if not lo - 1e-12 <= bits <= hi + 1e-12:
        allocate(shapes, {n: 0.0 for n in shapes}, bits)  # raises, naming the range
    modules = {n: m.module for n, m in layers.items()}
    if sensitivity is not None:
        if not isinstance(sensitivity, dict):
            raise TypeError(
                f"sensitivity must be a dict of layer names to numbers, got "
                f"{type(sensitivity).__name__}"
            )
        missing = [n for n in shapes if n not in sensitivity]
        if missing:
            raise ValueError(f"sensitivity has no figure for {', '.join(missing[:5])}")
        return allocate(shapes, sensitivity, bits, source="given")
    if calibration is None:
        return allocate(shapes, weight_sensitivity(modules), bits, source="weights")
    sens = layer_sensitivity(model, modules, calibration, progress=progress)
    return allocate(shapes, sens, bits, source="fisher")
