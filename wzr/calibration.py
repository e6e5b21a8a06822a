"""Calibration-aware rounding of linear layers.

A layer y = W x is judged by its output error on the inputs it really sees,
E||(W - Q) x||^2 = tr(D H D^T) with D = Q - W and H = E[x x^T] the input
second moment, rather than by the weight error ||W - Q||^2.  This module
collects H for many layers at once with forward hooks and quantises a weight
matrix column group by column group, feeding each group's rounding error
forward to the columns not yet quantised so that the later groups make up
for it.

Note [error feedback]
---------------------
Write the damped H as H = U B U^T with U unit upper block-triangular
(identity blocks of g x g on the diagonal) and B block-diagonal.  Then, with
D = Q - W split into column groups D_j,

    tr(D H D^T) = sum_j || (D U)_j ||^2_{B_j},
    (D U)_j = D_j + sum_{i<j} D_i U_ij.

Quantising group j as Q_j = quant(W_j - sum_{i<j} D_i U_ij) makes (D U)_j
exactly that group's own rounding error, so the output error is the sum of
the groups' rounding errors measured in B_j: the earlier errors are
compensated as far as the later columns can.  The groups are processed in
order and, after group j, its error D_j U_j,later is subtracted from the
not-yet-quantised columns (one m x g by g x rest product per group).
U comes from the Cholesky factor of H with rows and columns reversed.
"""

import math
import weakref

import torch

from .transform import hadamard64

__all__ = [
    "collect_input_moments",
    "damp",
    "block_ldl",
    "feedback_quantize",
    "to_transform_domain",
    "output_error",
]


# ---------------------------------------------------------------------------
# Input second moments.


def call_model(model, batch):
    """model(batch): a dict as keyword arguments, a tuple or list as
    positional ones, anything else as the one argument."""
    if isinstance(batch, dict):
        return model(**batch)
    if isinstance(batch, (tuple, list)):
        return model(*batch)
    return model(batch)


class _Stream:
    """Running sum of x x^T (float64) and row count for one input stream.

    Layers that receive the very same input tensor object, call for call, in
    every batch (the query, key and value projections of attention, for
    instance) share one stream: the n x n float64 sum and its products are
    kept and computed once per distinct input, not once per layer.  A layer
    whose inputs stop matching its stream's is split off with its own copy.
    """

    def __init__(self, n, batch):
        self.sum = torch.zeros(n, n, dtype=torch.float64)
        self.rows = 0
        self.born = batch
        # Only a stream begun from nothing in this batch holds nothing but
        # this batch's inputs: a layer first reached now may join it.  A
        # stream split off another carries that one's earlier inputs.
        self.joinable = True
        self.members = set()
        self._reset_batch()

    def _reset_batch(self):
        self.keys = []  # this batch: (weakref to input, its version), in order
        self.xs = {}  # this batch: index -> input not yet seen by every member
        self.pos = {}  # this batch: member -> inputs consumed

    def _add(self, x, sign=1.0):
        x = x.detach().reshape(-1, x.shape[-1]).to(torch.float64)
        self.sum.addmm_(x.T, x, alpha=sign)
        self.rows += int(sign) * x.shape[0]

    def _matches(self, i, x):
        ref, version = self.keys[i]
        return ref() is x and version == x._version

    def _split(self, name, batch):
        """Move member ``name`` (at its position of this batch) to a new stream."""
        p = self.pos.get(name, 0)
        new = _Stream(self.sum.shape[0], batch)
        new.joinable = False
        new.sum.copy_(self.sum)
        new.rows = self.rows
        for i in range(p, len(self.keys)):
            new._add(self.xs[i], -1.0)
        new.members.add(name)
        new.keys = list(self.keys[:p])
        new.pos[name] = p
        self.members.discard(name)
        self.pos.pop(name, None)
        self._trim()
        return new

    def _trim(self):
        done = min((self.pos.get(m, 0) for m in self.members), default=len(self.keys))
        for i in [i for i in self.xs if i < done]:
            del self.xs[i]

    def take(self, name, x, batch):
        """Account input x of member ``name``; returns the stream it now belongs to."""
        p = self.pos.get(name, 0)
        if p < len(self.keys):
            if self._matches(p, x):
                self.pos[name] = p + 1
                self._trim()
                return self
            return self._split(name, batch).take(name, x, batch)
        self._add(x)
        self.keys.append((weakref.ref(x), x._version))
        self.xs[p] = x
        self.pos[name] = p + 1
        self._trim()
        return self

    def end_batch(self, batch):
        """Split off the members that did not see every input; returns new streams."""
        new = [
            self._split(m, batch)
            for m in sorted(self.members)
            if len(self.members) > 1 and self.pos.get(m, 0) < len(self.keys)
        ]
        for s in new + [self]:
            s._reset_batch()
        return new


def collect_input_moments(model, modules, calibration, progress=None):
    """H = E[x x^T] of the input of every named module over the calibration data.

    Args:
        model: the module to run.
        modules: {name: module inside model}; each must take its input as the
            first positional argument with features in the last dimension.
        calibration: iterable of model inputs; an item is passed as
            ``model(**item)`` for a dict, ``model(*item)`` for a tuple or list,
            ``model(item)`` otherwise.
        progress: optional callable invoked once per calibration item.

    Returns:
        {name: float64 (n, n) tensor} (the mean over all input rows).  Modules
        fed the same tensor share one result tensor.

    Raises:
        ValueError if the data is empty or never reaches one of the modules.
    """
    owner = {}  # name -> _Stream
    streams = []
    batch = 0
    handles = []

    def hook_for(name):
        def hook(module, args, output):
            if not args or not isinstance(args[0], torch.Tensor):
                raise TypeError(f"calibration: {name} was called without a tensor input")
            x = args[0]
            s = owner.get(name)
            if s is None:
                # A layer seen for the first time may join a stream that holds
                # nothing but this batch's inputs if its first input matches.
                s = next(
                    (
                        t
                        for t in streams
                        if t.born == batch and t.joinable and t.keys and t._matches(0, x)
                    ),
                    None,
                )
                if s is None:
                    s = _Stream(x.shape[-1], batch)
                    streams.append(s)
                s.members.add(name)
            t = s.take(name, x, batch)
            if t is not s:
                streams.append(t)
            owner[name] = t

        return hook

    try:
        for name, module in modules.items():
            handles.append(module.register_forward_hook(hook_for(name)))
        with torch.no_grad():
            for item in calibration:
                call_model(model, item)
                for s in list(streams):
                    for t in s.end_batch(batch):
                        streams.append(t)
                        for m in t.members:
                            owner[m] = t
                batch += 1
                if progress is not None:
                    progress()
    finally:
        for h in handles:
            h.remove()
    if batch == 0:
        raise ValueError("calibration data is empty")
    missing = [name for name in modules if name not in owner]
    if missing:
        raise ValueError(f"calibration data never reached {', '.join(missing)}")
    result = {}
    for s in streams:
        if s.members:
            mean = s.sum.div_(max(s.rows, 1))
            for m in s.members:
                result[m] = mean
    return {name: result[name] for name in modules}


# ---------------------------------------------------------------------------
# Linear algebra.


def damp(H, rel=0.01):
    """H + rel * mean(diag H) * I (a new float64 tensor), never singular.

    Inputs that are always zero leave zero rows in H; the damping also makes
    those invertible.  An all-zero H becomes the identity.
    """
    H = H.to(torch.float64).clone()
    mean = float(H.diagonal().mean()) if H.numel() else 0.0
    if not math.isfinite(mean):
        raise ValueError("input second moment has a non-finite diagonal")
    H.diagonal().add_(rel * mean if mean > 0 else 1.0)
    return H


def block_ldl(H, group=16):
    """U, unit upper block-triangular, with H = U B U^T (see Note [error feedback]).

    H: symmetric positive definite (n, n), n a multiple of ``group``.
    Returns a float64 (n, n) tensor whose diagonal g x g blocks are the
    identity and whose blocks below the diagonal are zero.
    """
    n = H.shape[0]
    if n % group:
        raise ValueError(f"H size {n} is not a multiple of the group size {group}")
    rev = torch.arange(n - 1, -1, -1)
    C = torch.linalg.cholesky(H.to(torch.float64)[rev][:, rev])  # lower
    U = C[rev][:, rev]  # upper, H = U U^T
    # Make the diagonal blocks the identity: U <- U blockdiag(U_jj)^-1.
    blocks = U.reshape(n // group, group, n // group, group).diagonal(dim1=0, dim2=2)
    blocks = blocks.permute(2, 0, 1)  # (n/g, g, g), upper
    eye = torch.eye(group, dtype=torch.float64).expand_as(blocks)
    inv = torch.linalg.solve_triangular(blocks, eye, upper=True)
    U = _right_blockdiag(U, inv)
    # The diagonal blocks are the identity up to rounding; make them exact.
    for j in range(0, n, group):
        U[j : j + group, j : j + group] = torch.eye(group, dtype=torch.float64)
    return U


def _right_blockdiag(A, blocks):
    """A @ blockdiag(blocks) for A (r, n) and blocks (n/g, g, g)."""
    nb, g, _ = blocks.shape
    out = torch.einsum("rbi,bij->rbj", A.reshape(A.shape[0], nb, g), blocks)
    return out.reshape(A.shape[0], nb * g)


def feedback_quantize(W, H, quantize_group, group=16, progress=None):
    """Quantise W (m, n) group of columns by group with error feedback.

    Args:
        W: (m, n) weights (any float dtype; worked on in float64).
        H: (n, n) symmetric positive definite (already damped) input moment.
        quantize_group: callable (j, target) -> quantised values for column
            group j, given the float64 (m, group) target; returns a tensor of
            the same shape (any float dtype).  It is called for j = 0, 1, ...
            in order.
        progress: optional callable invoked after every group.

    Returns:
        The float64 (m, n) quantised matrix Q.
    """
    W = W.to(torch.float64)
    m, n = W.shape
    U = block_ldl(H, group)
    work = W.clone()
    Q = torch.empty_like(W)
    for j in range(n // group):
        cols = slice(j * group, (j + 1) * group)
        q = quantize_group(j, work[:, cols]).to(torch.float64)
        if q.shape != (m, group):
            raise ValueError(f"quantize_group returned shape {tuple(q.shape)}, want {(m, group)}")
        Q[:, cols] = q
        rest = slice((j + 1) * group, n)
        if rest.start < n:
            work[:, rest].sub_((q - W[:, cols]) @ U[cols, rest])
        if progress is not None:
            progress()
    return Q


# ---------------------------------------------------------------------------
# Transform domain.


def to_transform_domain(H, sv, blocks_n):
    """Input moment of the transformed input xr = H_n(sv * x): H_n S H S H_n."""
    s = sv.to(torch.float64)
    Ht = H.to(torch.float64) * s[:, None] * s[None, :]
    Ht = hadamard64(Ht, blocks_n)  # right side (Sylvester matrices are symmetric)
    return hadamard64(Ht.T.contiguous(), blocks_n).T.contiguous()


def output_error(W, Q, H):
    """Relative output error tr(D H D^T) / tr(W H W^T), D = Q - W, in float64."""
    W = W.to(torch.float64)
    D = Q.to(torch.float64) - W
    num = float(((D @ H) * D).sum())
    den = float(((W @ H) * W).sum())
    return math.sqrt(num / den) if den > 0 else (0.0 if num == 0 else math.inf)
