"""Compressed tied embeddings: the row-block decode operator, TrellisEmbedding
against the head's dequantized weight, and tied models through quantize_model,
checkpoints and transformers folders."""

import json

import pytest
import reference as ref
import torch

import wzr
from wzr import checkpoint

# ---------------------------------------------------------------------------
# torch.ops.wzr.decompress_rows


@pytest.mark.parametrize("R, allow_r1", [(1, True), (2, False), (3, False), (4, False)])
def test_decompress_rows_are_the_listed_blocks_of_the_whole_matrix(tier, R, allow_r1):
    m, k = 160, 192
    packed = ref.random_packed(m, k, R, seed=R)
    whole = torch.ops.wzr.decompress(packed, m, k, allow_r1)
    blocks = torch.tensor([3, 0, 3, 4], dtype=torch.int64)  # any order, repeats allowed
    rows = torch.ops.wzr.decompress_rows(packed, m, k, blocks, allow_r1)
    want = torch.cat([whole[32 * b : 32 * b + 32] for b in blocks.tolist()])
    assert rows.dtype == torch.float16 and torch.equal(
        rows.view(torch.int16), want.view(torch.int16)
    )
    none = torch.ops.wzr.decompress_rows(packed, m, k, torch.empty(0, dtype=torch.int64), allow_r1)
    assert none.shape == (0, k)


@pytest.mark.parametrize(
    "blocks, error, message",
    [
        (torch.tensor([5]), IndexError, r"row_blocks\[0\] = 5 is not a block of 32 rows"),
        (torch.tensor([0, -1]), IndexError, r"row_blocks\[1\] = -1"),
        (torch.tensor([0], dtype=torch.int32), RuntimeError, "1-D CPU int64"),
        (torch.zeros(1, 1, dtype=torch.int64), RuntimeError, "1-D CPU int64"),
    ],
)
def test_decompress_rows_refuses_blocks_outside_the_matrix(blocks, error, message):
    packed = ref.random_packed(160, 64, 2, seed=0)
    with pytest.raises(error, match=message):
        torch.ops.wzr.decompress_rows(packed, 160, 64, blocks)


def test_decompress_rows_meta_shape():
    packed = torch.empty(40 * 4, 32, dtype=torch.int16, device="meta")
    out = torch.ops.wzr.decompress_rows(
        packed, 160, 64, torch.empty(3, dtype=torch.int64, device="meta")
    )
    assert out.shape == (96, 64) and out.dtype == torch.float16 and out.is_meta


# ---------------------------------------------------------------------------
# TrellisEmbedding


def random_head(vocab, dim, R, R2, block, seed=0):
    """A TrellisLinear of random packed words, sign vectors and scales."""
    out_p, in_p = -(-vocab // 32) * 32, -(-dim // 64) * 64
    g = torch.Generator().manual_seed(seed)
    signs = lambda n: torch.randint(0, 2, (n,), generator=g).float() * 2 - 1  # noqa: E731
    return wzr.TrellisLinear.from_quantized(
        ref.random_packed(out_p, in_p, R, seed),
        signs(dim),
        signs(vocab),
        0.37,
        packed2=None if R2 is None else ref.random_packed(out_p, in_p, R2, seed + 1),
        inv_resid_scale2=0.0 if R2 is None else 0.21,
        hadamard_block=block,
    )


@pytest.mark.parametrize(
    "vocab, dim, R, R2, block",
    [
        (96, 64, 2, None, 128),  # transform blocks 64 + 32
        (512, 128, 3, None, 128),  # several transform blocks of four 32-row blocks
        (100, 72, 2, 1, 64),  # padded shape, blocks 64 + 32 + 4 (not on 32-row bounds)
        (300, 64, 4, 2, 16),  # transform blocks smaller than a 32-row block
    ],
)
def test_embedding_rows_are_the_heads_dequantized_rows_bit_for_bit(vocab, dim, R, R2, block):
    head = random_head(vocab, dim, R, R2, block, seed=vocab)
    emb = wzr.TrellisEmbedding(head)
    g = torch.Generator().manual_seed(1)
    ids = torch.cat(
        [torch.randint(0, vocab, (13,), generator=g), torch.tensor([0, vocab - 1, 3, 3])]
    )
    ids = ids.reshape(1, -1, 1).expand(2, -1, 1).contiguous()
    got = emb(ids)
    want = head.dequantize()[ids.reshape(-1)].reshape(*ids.shape, dim)
    assert got.shape == (*ids.shape, dim) and got.dtype == torch.float32
    assert torch.equal(got, want)
    assert torch.equal(emb(ids.int()), got)


def test_embedding_reads_only_the_row_blocks_of_its_tokens():
    head = random_head(1024, 64, 2, None, 128)  # 8 transform blocks of 128
    ids = torch.tensor([5, 300, 7])
    want = head.dequantize()[ids]
    # Packed rows of each 32-row block: 2 * 64 / 16 tiles.  Every word outside
    # the transform blocks 0 and 2 (32-row blocks 0-3 and 8-11) is overwritten.
    tiles = head.packed.view(32, 8, -1)
    keep = torch.zeros(32, dtype=torch.bool)
    keep[[0, 1, 2, 3, 8, 9, 10, 11]] = True
    tiles[~keep] = 12345
    assert torch.equal(wzr.TrellisEmbedding(head)(ids), want)


@pytest.mark.parametrize(
    "ids, error, message",
    [
        (
            torch.tensor([0, 96]),
            IndexError,
            "token id 96 is out of range for an embedding of 96 rows",
        ),
        (torch.tensor([[-1, 2]]), IndexError, "token id -1 is out of range"),
        (torch.tensor([1.0]), TypeError, "int64 or int32"),
        ([1, 2], TypeError, "torch.Tensor of token ids"),
    ],
)
def test_embedding_refuses_bad_token_ids_and_leaves_the_head_as_it_was(ids, error, message):
    head = random_head(96, 64, 2, None, 32)
    before = {k: v.clone() for k, v in head.state_dict().items()}
    with pytest.raises(error, match=message):
        wzr.TrellisEmbedding(head)(ids)
    assert all(torch.equal(before[k], v) for k, v in head.state_dict().items())


def test_embedding_output_follows_module_casts_and_holds_no_tensor():
    head = random_head(96, 64, 2, None, 32)
    emb = wzr.TrellisEmbedding(head)
    assert emb.state_dict() == {} and list(emb.children()) == []
    assert (emb.num_embeddings, emb.embedding_dim) == (96, 64)
    ids = torch.tensor([4, 5])
    assert torch.equal(emb.to(torch.bfloat16)(ids), head.dequantize()[ids].to(torch.bfloat16))


# ---------------------------------------------------------------------------
# Tied models


def tiny_llama():
    return ref.tiny_llama(
        vocab_size=256, max_position_embeddings=128, bos_token_id=1, eos_token_id=2
    )


PROMPT = torch.tensor([[1, 17, 40, 99, 200, 3, 17]])


def greedy(model, n=12):
    with torch.no_grad():
        out = model.generate(
            PROMPT, max_new_tokens=n, min_new_tokens=n, do_sample=False, pad_token_id=2
        )
    return out[0, PROMPT.shape[1] :].tolist()


@pytest.fixture(scope="module")
def tied():
    """(model, report) of a tiny tied Llama compressed with the default tied="compress"."""
    pytest.importorskip("transformers")
    model = tiny_llama()
    report = wzr.quantize_model(model, R=2, progress=False)
    return model, report


def test_compressed_tie_serves_embedding_and_head_from_one_matrix(tied):
    model, report = tied
    head, emb = model.lm_head, model.model.embed_tokens
    assert isinstance(head, wzr.TrellisLinear) and isinstance(emb, wzr.TrellisEmbedding)
    assert emb.head is head and model.get_input_embeddings() is emb
    # A look-up decodes one output block: the head's are capped (256 -> 128).
    assert head.hadamard_block == (64, wzr.models.TIED_HEAD_BLOCK)
    ids = torch.tensor([[0, 255, 17, 17]])
    assert torch.equal(emb(ids)[0], head.dequantize()[ids[0]])
    note = next(r.note for r in report.layers if r.name == "lm_head")
    assert "tie is kept" in note and f"{256 * 64 * 4 - 64 * 32 * 2} bytes saved" in note
    assert not [n for n, _ in model.named_parameters() if "embed" in n or "lm_head" in n]


def _file_tensor_bytes(path):
    h = checkpoint.read_header(path)
    return {k: h.nbytes(k) for k in h.entries}


@pytest.mark.parametrize(
    "tied_mode, head_kind, embedding_kind",
    [
        ("compress", wzr.TrellisLinear, wzr.TrellisEmbedding),
        ("untie", wzr.TrellisLinear, torch.nn.Embedding),
        ("dense", torch.nn.Linear, torch.nn.Embedding),
    ],
)
def test_tied_choice_and_what_the_file_holds(tmp_path, tied_mode, head_kind, embedding_kind):
    pytest.importorskip("transformers")
    model = tiny_llama()
    report = wzr.quantize_model(model, R=2, progress=False, tied=tied_mode)
    assert type(model.lm_head) is head_kind and type(model.model.embed_tokens) is embedding_kind
    if tied_mode == "dense":
        assert model.lm_head.weight is model.model.embed_tokens.weight
        assert ("lm_head", (256, 64)) in [(n, s) for n, s, _ in report.dense]
    path = tmp_path / "m.safetensors"
    wzr.save_quantized(model, path)
    entries = _file_tensor_bytes(path)
    dense_embedding = [k for k in entries if k.startswith("model.embed_tokens.")]
    # The matrix once: compressed (compress), dense (dense), or both (untie).
    assert dense_embedding == ([] if tied_mode == "compress" else ["model.embed_tokens.weight"])
    assert ("lm_head.packed" in entries) == (tied_mode != "dense")
    loaded = wzr.load_quantized(tiny_llama(), path)
    assert type(loaded.model.embed_tokens) is embedding_kind
    if tied_mode == "compress":
        assert loaded.model.embed_tokens.head is loaded.lm_head
    with torch.no_grad():
        assert torch.equal(loaded(PROMPT).logits, model(PROMPT).logits)


def test_refused_tied_choice():
    with pytest.raises(ValueError, match="tied must be one of 'compress', 'dense', 'untie'"):
        wzr.quantize_model(torch.nn.Linear(64, 32), tied="keep")


def test_checkpoint_naming_a_missing_layer_for_an_embedding_is_refused(tied, tmp_path):
    model, _ = tied
    path = tmp_path / "m.safetensors"
    wzr.save_quantized(model, path)
    h = checkpoint.read_header(path)
    assert h.embeddings == {"model.embed_tokens": "lm_head"}
    from safetensors import safe_open
    from safetensors.torch import save_file

    with safe_open(path, "pt") as f:
        meta = f.metadata()
        tensors = {k: f.get_tensor(k) for k in f.keys()}
    meta["embeddings"] = json.dumps({"model.embed_tokens": "model.layers.0.nonesuch"})
    bad = tmp_path / "bad.safetensors"
    save_file(tensors, bad, metadata=meta)
    fresh = tiny_llama()
    with pytest.raises(wzr.CheckpointError, match="embedding 'model.embed_tokens' reads"):
        wzr.load_quantized(fresh, bad)
    assert isinstance(fresh.model.embed_tokens, torch.nn.Embedding)


def test_folder_round_trip_keeps_the_tie_and_the_tokens(tied, tmp_path):
    transformers = pytest.importorskip("transformers")
    from wzr import hf

    model, report = tied
    hf.save_pretrained(model, None, tmp_path / "m", report=report)
    cfg = json.loads((tmp_path / "m" / "config.json").read_text())
    q = cfg["quantization_config"]
    assert q["embeddings"] == {"model.embed_tokens": "lm_head"} and q["format_version"] == 2
    loaded = transformers.AutoModelForCausalLM.from_pretrained(tmp_path / "m").eval()
    emb = loaded.get_input_embeddings()
    assert isinstance(emb, wzr.TrellisEmbedding) and emb.head is loaded.lm_head
    assert greedy(loaded) == greedy(model)
    bf16 = transformers.AutoModelForCausalLM.from_pretrained(tmp_path / "m", dtype=torch.bfloat16)
    assert bf16.get_input_embeddings()(PROMPT).dtype == torch.bfloat16
