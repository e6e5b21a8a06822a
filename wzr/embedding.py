"""``TrellisEmbedding``: token embeddings read from a compressed output layer.

A language model whose output layer is tied to its input embedding uses one
(vocab, hidden) matrix twice: the head multiplies hidden states by it, the
embedding picks rows of it.  Once the head is a :class:`~wzr.TrellisLinear`,
a :class:`TrellisEmbedding` serves the look-ups from the same packed words:
the model holds the matrix once, compressed, and the tie is kept (a change to
the head's buffers is seen by both).

Row r of the head's weight is ``su[r] * (H_m Wt H_n)[r] * sv`` (see
:class:`~wzr.TrellisLinear`); the output transform H_m mixes the rows of each
of its blocks, so a look-up decodes the 32-row blocks of packed words that
cover the transform blocks holding the requested tokens
(``torch.ops.wzr.decompress_rows``), transforms those rows as
:meth:`~wzr.TrellisLinear.dequantize` transforms the whole matrix, and keeps
the requested rows.  The rows are the same bits as those of ``dequantize()``.
A step of decoding (one new token) decodes one transform block (128 rows of
the 49152 of a 49152 x 576 vocabulary); a prompt decodes the blocks of its
distinct tokens, never the whole matrix unless it touches every block.
"""

import torch

from .modules import TrellisLinear

__all__ = ["TrellisEmbedding", "can_share", "share_head", "shared_embeddings"]


def can_share(embedding):
    """None if the ``nn.Embedding`` ``embedding`` can be replaced by a
    TrellisEmbedding computing the same look-up, else why not."""
    if not isinstance(embedding, torch.nn.Embedding):
        return f"it is a {type(embedding).__name__}, not an nn.Embedding"
    if type(embedding).forward is not torch.nn.Embedding.forward:
        return f"{type(embedding).__name__} overrides nn.Embedding.forward"
    if embedding.max_norm is not None:
        return "it renormalises its rows (max_norm), which changes the weight in place"
    return None


def shared_embeddings(model):
    """{embedding name: compressed layer name} of the model's
    :class:`~wzr.TrellisEmbedding` modules (under each of their names)."""
    names = {}
    for name, mod in model.named_modules(remove_duplicate=False):
        if isinstance(mod, TrellisLinear):
            names.setdefault(id(mod), name)
    out = {}
    for name, mod in model.named_modules(remove_duplicate=False):
        if isinstance(mod, TrellisEmbedding):
            if id(mod.head) not in names:
                raise ValueError(
                    f"embedding '{name}' reads a compressed layer that is not part of the model"
                )
            out[name] = names[id(mod.head)]
    return out


def share_head(model, name, head):
    """Replace the embedding module ``name`` of ``model`` (an nn.Embedding, or
    a TrellisEmbedding), under each of its names, by a TrellisEmbedding
    reading the rows of the TrellisLinear ``head``; its padding_idx, output
    dtype and training mode are kept.  The caller checks that it can."""
    old = model.get_submodule(name)
    dtype = old.dtype if isinstance(old, TrellisEmbedding) else old.weight.dtype
    new = TrellisEmbedding(head, old.padding_idx, dtype=dtype)
    new.train(old.training)
    for each, mod in list(model.named_modules(remove_duplicate=False)):
        if mod is old and each:
            parent_name, _, child = each.rpartition(".")
            setattr(model.get_submodule(parent_name) if parent_name else model, child, new)


class TrellisEmbedding(torch.nn.Module):
    """An embedding whose rows are those of a TrellisLinear's weight.

    The head is kept as a plain reference, not a submodule: the embedding has
    no tensor of its own, so a state_dict or a file holds the matrix once,
    under the head's name.  Moving or casting the model moves the head with
    it; the embedding reads the head's buffers at every call.

    Args:
        head: the :class:`~wzr.TrellisLinear` whose (out_features, in_features)
            weight is the (num_embeddings, embedding_dim) table.
        padding_idx: kept for the record, as nn.Embedding's (it only concerns
            gradients, and the table is fixed data).
        dtype: floating dtype of the returned rows (module casts such as
            ``.to(torch.bfloat16)`` change it, as they change an
            nn.Embedding's weight).
    """

    def __init__(self, head, padding_idx=None, *, dtype=torch.float32):
        super().__init__()
        if not isinstance(head, TrellisLinear):
            raise TypeError(f"head must be a wzr.TrellisLinear, got {type(head).__name__}")
        if not isinstance(dtype, torch.dtype) or not dtype.is_floating_point:
            raise TypeError(f"dtype must be a floating torch.dtype, got {dtype!r}")
        # Not a submodule (see the class docstring).
        object.__setattr__(self, "head", head)
        self.padding_idx = padding_idx
        self.dtype = dtype

    @property
    def num_embeddings(self):
        return self.head.out_features

    @property
    def embedding_dim(self):
        return self.head.in_features

    def _apply(self, fn, *args, **kwargs):
        # The output dtype follows module-wide casts, as an nn.Embedding's weight would.
        out = super()._apply(fn, *args, **kwargs)
        probe = fn(torch.empty(0, dtype=self.dtype))
        if isinstance(probe, torch.Tensor) and probe.dtype.is_floating_point:
            self.dtype = probe.dtype
        return out

    def rows(self, ids):
        """The fp32 rows ``head.dequantize()[ids]`` of the token ids ``ids``
        (1-D int64, each in range), decoding only the row blocks that hold
        them."""
        return _lookup(ids, *self._head_args())

    def _head_args(self):
        """The head's buffers and sizes, as the look-up operator takes them."""
        h = self.head
        sizes = [h.in_features, h.out_features, h.padded_in_features, h.padded_out_features]
        return (
            h.packed,
            h.packed2,
            h.blocks_n,
            h.blocks_m,
            h.su,
            h.sv,
            h.wscale,
            h.inv_resid_scale2,
            sizes,
        )

    def forward(self, input):
        if not isinstance(input, torch.Tensor):
            raise TypeError(
                f"input must be a torch.Tensor of token ids, got {type(input).__name__}"
            )
        if input.dtype not in (torch.int64, torch.int32):
            raise TypeError(f"token ids must be an int64 or int32 tensor, got {input.dtype}")
        head = self.head
        shape = (*input.shape, head.in_features)
        if input.device.type == "meta" or head.packed.device.type == "meta":
            if input.device.type == "meta" and head.packed.device.type == "meta":
                return torch.empty(shape, dtype=self.dtype, device="meta")
            raise ValueError(
                "TrellisEmbedding runs on the CPU; "
                + (
                    "its head is on the meta device (load its state first)"
                    if head.packed.device.type == "meta"
                    else "the token ids are on the meta device"
                )
            )
        if input.device.type != "cpu":
            raise ValueError(f"TrellisEmbedding runs on the CPU; token ids are on {input.device}")
        # One operator call, so that a compiled model traces the look-up
        # (whose work depends on the ids' values) without a graph break.
        out = _lookup(input.reshape(-1).to(torch.int64), *self._head_args())
        return out.reshape(shape).to(self.dtype)

    def extra_repr(self):
        return (
            f"{self.num_embeddings}, {self.embedding_dim}, rows of the compressed head "
            f"(R={self.head.R}{'' if self.head.R2 is None else f' + R2={self.head.R2}'}), "
            f"dtype={self.dtype}"
            + ("" if self.padding_idx is None else f", padding_idx={self.padding_idx}")
        )


def _rows(ids, packed, packed2, blocks_n, blocks_m, su, sv, wscale, inv_resid_scale2, k, kp, mp):
    """fp32 rows of the head's weight for the distinct, sorted token ids."""
    starts, sizes = _spans(ids, blocks_m)  # transform block (start, size) per id
    blocks = torch.unique(starts)
    block_sizes = sizes[torch.searchsorted(starts, blocks)]
    # The 32-row blocks covering every needed transform block, in order.
    first, last = (blocks // 32).tolist(), ((blocks + block_sizes - 1) // 32).tolist()
    row_blocks = torch.tensor(
        sorted({b for f, e in zip(first, last) for b in range(f, e + 1)}), dtype=torch.int64
    )
    with torch.no_grad():
        w = torch.ops.wzr.decompress_rows(packed, mp, kp, row_blocks).float()
        if packed2 is not None:
            w2 = torch.ops.wzr.decompress_rows(packed2, mp, kp, row_blocks, True).float()
            w = w + float(inv_resid_scale2) * w2
        w = w[:, :k] * float(wscale)
        # The input transform works on each row alone.
        w = torch.ops.wzr.hadamard(w.contiguous(), blocks_n)
        # The output transform, on the gathered rows: each needed block at
        # its place among them.
        place = torch.searchsorted(row_blocks, blocks // 32) * 32 + blocks % 32
        logs = torch.log2(block_sizes.double()).round().long()
        local = torch.stack([place, block_sizes, logs, torch.zeros_like(place)], dim=1).to(
            torch.int32
        )
        w = torch.ops.wzr.hadamard(w.t().contiguous(), local).t()
        at = torch.searchsorted(row_blocks, ids // 32) * 32 + ids % 32
        return (
            w[at] * su.to(torch.float32)[ids][:, None] * sv.to(torch.float32)[None, :]
        ).contiguous()


@torch.library.custom_op("wzr_embedding::lookup", mutates_args=())
def _lookup(
    flat: torch.Tensor,
    packed: torch.Tensor,
    packed2: torch.Tensor | None,
    blocks_n: torch.Tensor,
    blocks_m: torch.Tensor,
    su: torch.Tensor,
    sv: torch.Tensor,
    wscale: torch.Tensor,
    inv_resid_scale2: torch.Tensor,
    sizes: list[int],
) -> torch.Tensor:
    """fp32 rows of the head's weight for the token ids ``flat`` (1-D int64),
    range-checked; each distinct row decoded once."""
    k, m, kp, mp = sizes
    if flat.numel() == 0:
        return torch.empty(0, k)
    lo, hi = int(flat.min()), int(flat.max())
    if lo < 0 or hi >= m:
        bad = lo if lo < 0 else hi
        raise IndexError(
            f"token id {bad} is out of range for an embedding of {m} rows (0 to {m - 1})"
        )
    ids, inverse = torch.unique(flat, return_inverse=True)
    rows = _rows(
        ids, packed, packed2, blocks_n, blocks_m, su, sv, wscale, inv_resid_scale2, k, kp, mp
    )
    return rows[inverse].contiguous()


@_lookup.register_fake
def _(flat, packed, packed2, blocks_n, blocks_m, su, sv, wscale, inv_resid_scale2, sizes):
    return flat.new_empty((flat.shape[0], sizes[0]), dtype=torch.float32)


def _spans(ids, table):
    """(start, size) of the transform block holding each of the sorted ids;
    a row no block covers is its own block of size 1 (the transform leaves it
    as it is)."""
    t = table.to(torch.int64)
    if t.numel():
        t = t[torch.argsort(t[:, 0])]
        off, bs = t[:, 0].contiguous(), t[:, 1].contiguous()
        j = torch.searchsorted(off, ids, right=True) - 1
        jc = j.clamp(min=0)
        inside = (j >= 0) & (ids < off[jc] + bs[jc])
        start = torch.where(inside, off[jc], ids)
        size = torch.where(inside, bs[jc], torch.ones_like(ids))
    else:
        start, size = ids.clone(), torch.ones_like(ids)
    return start, size
