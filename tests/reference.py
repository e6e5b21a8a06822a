"""Independent numpy model of the packed trellis format and of the results
the operations promise.

Everything here is written from the format's definition, not from the C++
sources: the decode table and the decoder come from wzr.codec (the value
code with numpy's own float16 rounding; every state read as a 16-bit window
of its tile's circular bit stream), and the scalar-order emulation replays
the summation order of the scalar tier in float32 (groups in walk order,
then tile column, tile row and lane, each lane adding one four-product
partial sum), vectorised over rows and batch rows so that k = 4096 stays
fast.
"""

import math

import numpy as np
import torch

import wzr
import wzr.functional as F
from wzr import codec, transform

TIER_NAMES = wzr.ISA_NAMES
VARIANTS = ("auto", "arith", "lut")

# Largest float32 relative rounding error (unit roundoff).
U32 = 2.0**-24


# ---------------------------------------------------------------------------
# Decode table and decoder, from the package's numpy codec (written from the
# format's definition, independently of the C++ kernels).

LUT16 = codec.value_table().view(np.uint16)
LUT32 = LUT16.view(np.float16).astype(np.float32)

# Known values of the value code: states 0, 1, 0x1234 and 0xFFFF.
assert LUT16[0] == 0x3A25 and LUT16[1] == 0xBB5B
assert LUT16[0x1234] == 0xC066 and LUT16[0xFFFF] == 0xB110


def decode_states(packed, m, k):
    """States of every weight: (m, k) uint16 array.

    State t of a tile is the 16-bit window starting at bit R*t of the tile's
    circular stream (wzr.codec's per-tile streams).
    """
    R = packed.shape[1] // 16
    states = codec.stream_states(codec.unpack_streams(packed, m, k, R), R)
    rows, cols = codec.state_positions()
    tiles = np.empty((m // 16, k // 16, 16, 16), dtype=np.uint16)
    tiles.reshape(-1, 16, 16)[:, rows, cols] = states
    return tiles.transpose(0, 2, 1, 3).reshape(m, k)


def decode_bits(packed, m, k):
    """The weight matrix as float16 bit patterns, (m, k) uint16."""
    return LUT16[decode_states(packed, m, k)]


def decode_f32(packed, m, k):
    return LUT32[decode_states(packed, m, k)]


# ---------------------------------------------------------------------------
# Packed matrices.


def random_packed(m, k, R, seed):
    rng = np.random.default_rng(seed)
    words = rng.integers(0, 65536, size=((m // 16) * (k // 16), 16 * R), dtype=np.uint16)
    return torch.from_numpy(words.view(np.int16))


def random_x(shape, seed):
    rng = np.random.default_rng(seed)
    return torch.from_numpy(rng.standard_normal(shape).astype(np.float32))


def f32_bits(t):
    """Bit patterns of a float32 tensor or array, for bit-for-bit equality."""
    a = t.detach().numpy() if isinstance(t, torch.Tensor) else np.asarray(t)
    return np.ascontiguousarray(a, dtype=np.float32).view(np.uint32)


# ---------------------------------------------------------------------------
# Scalar-tier summation order.


def group_column_order(k):
    """Group columns Q of a block in traversal order (warp, then step)."""
    k_per_block = 2 * (k // 2048)
    warp_rem = ((k // 16) % 128) // 4
    order = []
    for w in range(32):
        steps = k_per_block + (2 if w < warp_rem else 0)
        for ki in range(steps):
            order.append(64 * (ki >> 1) + 2 * w + (ki & 1))
    return order


def partial_columns(k):
    """(k/4, 4) columns of the four-product partial sums in summation order.

    For every row the partial sums arrive in the same column order: group
    columns in traversal order, tile column subki = 0, 1, then the four
    lanes q = 0..3 of the row, each over columns 2q, 2q+1, 2q+8, 2q+9.
    """
    cols = []
    for Q in group_column_order(k):
        for subki in range(2):
            base = 16 * (2 * Q + subki)
            for q in range(4):
                c0 = base + 2 * q
                cols.append((c0, c0 + 1, c0 + 8, c0 + 9))
    return np.array(cols, dtype=np.int64)


def scalar_order_matmul(W32, x, wscale=1.0, y0=None):
    """float32 emulation of the scalar kernels: y[b, i] for x of shape (B, k).

    Products and sums are float32 as written: each lane's partial is
    (((w0*x0 + w1*x1) + w4*x8) + w5*x9), added to the row accumulator in
    summation order; then the accumulator times float(wscale), plus y0 when
    accumulating.
    """
    W32 = np.asarray(W32, dtype=np.float32)
    x = np.asarray(x, dtype=np.float32)
    k = W32.shape[1]
    cols = partial_columns(k)
    prod = [W32[None, :, cols[:, i]] * x[:, None, cols[:, i]] for i in range(4)]
    partial = ((prod[0] + prod[1]) + prod[2]) + prod[3]  # (B, m, k/4)
    acc = np.zeros(partial.shape[:2], dtype=np.float32)
    for s in range(partial.shape[2]):
        acc = acc + partial[:, :, s]
    y = acc * np.float32(wscale)
    if y0 is not None:
        y = np.asarray(y0, dtype=np.float32).reshape(y.shape) + y
    return y


def matmul64(W, x, wscale=1.0, y0=None):
    """float64 reference of wscale * (x @ W^T) (+ y0), with the float scale."""
    y = np.asarray(x, dtype=np.float64) @ np.asarray(W, dtype=np.float64).T
    y = y * float(np.float32(wscale))
    if y0 is not None:
        y = y + np.asarray(y0, dtype=np.float64).reshape(y.shape)
    return y


def matmul_tolerance(W, x, wscale=1.0, y0=None):
    """Bound on |float32 result - float64 result|, elementwise.

    Any summation order of k float32 products has error at most
    (k + 1) * u * sum_j |w_j x_j| (u = 2^-24); scaling and the accumulate
    add each cost one more rounding of the result. The bound is below a
    thousandth of the magnitude of one product sum, while a wrong weight,
    column or row changes a result by the size of a product.
    """
    k = np.asarray(W).shape[1]
    mag = np.abs(np.asarray(x, dtype=np.float64)) @ np.abs(np.asarray(W, dtype=np.float64)).T
    mag = mag * abs(float(np.float32(wscale)))
    tol = (k + 3) * U32 * mag
    if y0 is not None:
        tol = tol + 2 * U32 * (mag + np.abs(np.asarray(y0, dtype=np.float64)).reshape(mag.shape))
    return tol + 1e-30


# ---------------------------------------------------------------------------
# Hadamard transform.


def fht_f32(x):
    """Bit-exact float32 model of the in-place transform of the last axis."""
    y = np.array(x, dtype=np.float32, copy=True)
    n = y.shape[-1]
    h = 1
    while h < n:
        v = y.reshape(y.shape[:-1] + (n // (2 * h), 2, h))
        a = v[..., 0, :].copy()
        b = v[..., 1, :].copy()
        v[..., 0, :] = a + b
        v[..., 1, :] = a - b
        h *= 2
    return y / np.float32(math.sqrt(n))


def blockdiag_f32(x, meta):
    """Bit-exact float32 model of the block-diagonal transform of rows."""
    y = np.array(x, dtype=np.float32, copy=True)
    for off, bs in np.asarray(meta)[:, :2]:
        y[:, off : off + bs] = fht_f32(y[:, off : off + bs])
    return y


# The float64 transform is the package's plain statement of it (wzr.transform:
# Sylvester matrices applied block by block), not the kernels' code.
hadamard64 = transform.hadamard64


def blockdiag64(n, meta):
    """The block-diagonal transform as an n x n float64 numpy matrix."""
    return transform.blockdiag64(n, torch.as_tensor(np.asarray(meta))).numpy()


def block_table(blocks):
    """int32 (nblocks, 4) table {offset, bs, log_bs, pad} from (offset, bs) pairs."""
    rows = [(off, bs, int(bs).bit_length() - 1, 0) for off, bs in blocks]
    return torch.tensor(rows, dtype=torch.int32).reshape(len(rows), 4)


# ---------------------------------------------------------------------------
# A small layer with random words and its float64 reference.

N, M, HB = 192, 96, 64  # tables: 3 blocks of 64 over N; 64 + 32 over M


def make_layer(R=2, R2=1, seed=0):
    """A TrellisLinear of N inputs and M outputs with random words and signs."""
    g = torch.Generator().manual_seed(seed)
    tiles = (M // 16) * (N // 16)

    def words(r):
        return torch.randint(-32768, 32768, (tiles, 16 * r), dtype=torch.int16, generator=g)

    def signs(n):
        return torch.randint(0, 2, (n,), generator=g).float() * 2 - 1

    return wzr.TrellisLinear.from_quantized(
        words(R),
        signs(N),
        signs(M),
        0.0625 + seed / 64,
        packed2=None if R2 is None else words(R2),
        inv_resid_scale2=0.0 if R2 is None else 0.375,
        hadamard_block=HB,
    )


def layer_reference(layer, x):
    """A layer of make_layer's shape in float64, from the decompressed matrices."""
    ws, irs2 = float(layer.wscale), float(layer.inv_resid_scale2)
    w = ws * F.decompress(layer.packed, M, N).double()
    if layer.packed2 is not None:
        w = w + ws * irs2 * F.decompress(layer.packed2, M, N, allow_r1=True).double()
    xr = hadamard64(x.double() * layer.sv.double(), layer.blocks_n)
    return hadamard64(xr @ w.T, layer.blocks_m) * layer.su.double()


def tiny_llama(*, seed=0, **config):
    """A one-layer Llama causal LM with random weights (hidden 64, two heads,
    tied embeddings; ``config`` overrides any LlamaConfig field)."""
    import transformers

    cfg = dict(
        num_hidden_layers=1,
        hidden_size=64,
        intermediate_size=128,
        num_attention_heads=2,
        num_key_value_heads=2,
        vocab_size=64,
        tie_word_embeddings=True,
    )
    cfg.update(config)
    torch.manual_seed(seed)
    return transformers.LlamaForCausalLM(transformers.LlamaConfig(**cfg)).eval()


# A layer above the fused batch limit for the decode-GEMM tests: three row
# blocks, column slices of 128, 128 and 64, one-element transform blocks (the
# transforms are exact).
LAYER_N, LAYER_M = 320, 96
LAYER_WSCALE = 0.37
LAYER_INV2 = 0.21


def layer_inputs(B, seed, n=LAYER_N, m=LAYER_M):
    """Packed stages (R = 2 and 1), a (B, n) batch and sign vectors, all from seed."""
    rng = np.random.default_rng(seed)
    packed = random_packed(m, n, 2, seed)
    packed2 = random_packed(m, n, 1, seed + 1)
    x = random_x((B, n), seed + 2)
    sv = torch.from_numpy(rng.choice([-1.0, 1.0], n).astype(np.float32))
    su = torch.from_numpy(rng.choice([-1.0, 1.0], m).astype(np.float32))
    return packed, packed2, x, sv, su


def run_layer(x, sv, su, packed, packed2=None, meta_n=None, meta_m=None):
    """The fused layer (one or two stages) through the module functions."""
    identity = block_table([(0, 1)])
    meta_n = identity if meta_n is None else meta_n
    meta_m = identity if meta_m is None else meta_m
    n, m = x.shape[1], su.numel()
    if packed2 is None:
        return wzr._C_cpu.wzr_fused_linear_trellis_3inst_cpu(
            x, sv, su, packed, meta_n, meta_m, LAYER_WSCALE, n, m, n, m
        )
    return wzr._C_cpu.wzr_fused_linear_trellis_3inst_rvq2_cpu(
        x, sv, su, packed, packed2, meta_n, meta_m, LAYER_WSCALE, LAYER_INV2, n, m, n, m
    )
