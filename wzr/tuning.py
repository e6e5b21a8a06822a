"""Tuning a compressed model by distillation from its float original.

The packed trellis words of every :class:`~wzr.TrellisLinear` stay as they
are; what :func:`tune` trains is the small real-valued part of the model:

* "scales": each compressed layer's sign vectors sv and su, used as real
  per-channel scales of its input and output (they start at +-1), its
  scale ``wscale`` and its bias;
* "norms": the weights of the model's normalisation layers (every module
  whose class name ends in ``Norm``, such as ``LayerNorm`` or
  ``LlamaRMSNorm``).

The loss is that of knowledge distillation from the float model on token
sequences: the KL divergence of the compressed model's next-token
distribution from the float model's (``target="logits"``), or the mean
squared error of every decoder block's output relative to the float block's
mean square (``target="blocks"``, from ``output_hidden_states``).  Adam
updates the trainable tensors in place on the CPU; the tuned model saves,
loads and generates as any other compressed model (sv and su are stored as
they are, float32).
"""

import time
from dataclasses import dataclass, field

import torch
import torch.nn.functional as nnf

from .models import _bar
from .modules import TrellisLinear

__all__ = ["tune", "distillation_loss", "trainable_tensors", "TuneSummary"]

TARGETS = ("logits", "blocks")
TRAINABLE = ("scales", "norms")


@dataclass
class TuneSummary:
    """What :func:`tune` did: steps run, time, and the distillation loss on
    the tuning data before and after (see :func:`distillation_loss`)."""

    steps: int
    seconds: float
    loss_before: float
    loss_after: float
    trainable_values: int
    target: str
    losses: list = field(default_factory=list)  # training loss of every step

    def __str__(self):
        return (
            f"tuned {self.trainable_values} values for {self.steps} steps in "
            f"{self.seconds:.1f} s: {self.target} distillation loss "
            f"{self.loss_before:.5g} -> {self.loss_after:.5g}"
        )


def _check_ids(ids, what):
    if not isinstance(ids, torch.Tensor):
        raise TypeError(f"{what} must be a torch.Tensor of token ids, got {type(ids).__name__}")
    if ids.dtype.is_floating_point or ids.dtype.is_complex or ids.dtype == torch.bool:
        raise TypeError(f"{what} must hold integer token ids, got {ids.dtype}")
    if ids.dim() == 1:
        ids = ids[None]
    if ids.dim() != 2 or ids.numel() == 0:
        raise ValueError(
            f"{what} must be a non-empty (batch, tokens) tensor, got {tuple(ids.shape)}"
        )
    return ids.long()


def _batches(data, batch_size):
    """The data as a list of model-input dicts {"input_ids", maybe "attention_mask"}."""
    if isinstance(batch_size, bool) or not isinstance(batch_size, int) or batch_size <= 0:
        raise ValueError(f"batch_size must be a positive int, got {batch_size!r}")
    if isinstance(data, torch.Tensor):
        ids = _check_ids(data, "data")
        return [{"input_ids": ids[i : i + batch_size]} for i in range(0, ids.shape[0], batch_size)]
    if isinstance(data, dict):
        data = [data]
    batches = []
    for i, item in enumerate(data):
        what = f"data[{i}]"
        if isinstance(item, dict):
            if "input_ids" not in item:
                raise ValueError(f"{what} has no 'input_ids'")
            batch = {"input_ids": _check_ids(item["input_ids"], f"{what}['input_ids']")}
            mask = item.get("attention_mask")
            if mask is not None:
                if not isinstance(mask, torch.Tensor):
                    raise TypeError(f"{what}['attention_mask'] must be a torch.Tensor")
                mask = mask if mask.dim() == 2 else mask.reshape(1, -1)
                if mask.shape != batch["input_ids"].shape:
                    raise ValueError(
                        f"{what}['attention_mask'] has shape {tuple(mask.shape)}, "
                        f"input_ids {tuple(batch['input_ids'].shape)}"
                    )
                batch["attention_mask"] = mask
            batches.append(batch)
        else:
            batches.append({"input_ids": _check_ids(item, what)})
    if not batches:
        raise ValueError("data holds no token sequences")
    return batches


def _check_vocabulary(model, batches):
    emb = getattr(model, "get_input_embeddings", lambda: None)()
    n = getattr(emb, "num_embeddings", None)
    if n is None:
        return
    for b in batches:
        ids = b["input_ids"]
        if int(ids.min()) < 0 or int(ids.max()) >= n:
            raise ValueError(f"token ids must be 0 to {n - 1} (the model's vocabulary)")


def trainable_tensors(model, trainable=TRAINABLE):
    """The tensors :func:`tune` trains in ``model``, each once (a layer
    reached under several names counts once), in module order.

    Args:
        trainable: a subset of ("scales", "norms") (see the module docstring).
    """
    if isinstance(trainable, str):
        trainable = (trainable,)
    chosen = set(trainable)
    if not chosen or not chosen <= set(TRAINABLE):
        raise ValueError(f"trainable must be a non-empty subset of {TRAINABLE}, got {trainable!r}")
    out, seen = [], set()

    def add(t):
        if t is not None and id(t) not in seen:
            seen.add(id(t))
            out.append(t)

    for mod in model.modules():
        if isinstance(mod, TrellisLinear):
            if "scales" in chosen:
                for t in (mod.sv, mod.su, mod.wscale, mod.bias):
                    add(t)
        elif "norms" in chosen and type(mod).__name__.endswith("Norm"):
            for p in mod.parameters(recurse=False):
                if p.dtype.is_floating_point:
                    add(p)
    return out


def _outputs(model, batch, target):
    kwargs = dict(batch)
    if target == "blocks":
        kwargs["output_hidden_states"] = True
    if hasattr(getattr(model, "config", None), "use_cache"):
        kwargs["use_cache"] = False
    out = model(**kwargs)
    if target == "logits":
        logits = getattr(out, "logits", None)
        if logits is None and isinstance(out, torch.Tensor):
            logits = out
        if logits is None:
            raise TypeError("target='logits' needs a model whose output has logits")
        return logits
    hidden = getattr(out, "hidden_states", None)
    if hidden is None:
        raise TypeError("target='blocks' needs a model that returns hidden_states")
    return hidden[1:]  # the outputs of the blocks (the first entry is the embedding)


def _loss(student, teacher, target, mask):
    """Distillation loss of one batch (a 0-dim float32 tensor)."""
    if target == "logits":
        log_s = nnf.log_softmax(student.float(), -1)
        log_t = nnf.log_softmax(teacher.float(), -1)
        per_token = nnf.kl_div(log_s, log_t, log_target=True, reduction="none").sum(-1)
        if mask is None:
            return per_token.mean()
        m = mask.to(per_token.dtype)
        return (per_token * m).sum() / m.sum().clamp_min(1.0)
    total = 0.0
    for s, t in zip(student, teacher):
        err = (s.float() - t.float()).pow(2).mean(-1)
        ref = t.float().pow(2).mean(-1)
        if mask is not None:
            m = mask.to(err.dtype)
            err, ref = (err * m).sum(), (ref * m).sum()
        else:
            err, ref = err.sum(), ref.sum()
        total = total + err / ref.clamp_min(1e-30)
    return total / max(len(student), 1)


def _check_target(target):
    if target not in TARGETS:
        raise ValueError(f"target must be one of {TARGETS}, got {target!r}")
    return target


def distillation_loss(model, reference_model, data, *, target="logits", batch_size=1):
    """The mean distillation loss of ``model`` against ``reference_model`` over
    ``data`` (same arguments as :func:`tune`), computed without gradients."""
    target = _check_target(target)
    batches = _batches(data, batch_size)
    _check_vocabulary(model, batches)
    with torch.no_grad():
        losses = [
            float(
                _loss(
                    _outputs(model, b, target),
                    _outputs(reference_model, b, target),
                    target,
                    b.get("attention_mask"),
                )
            )
            for b in batches
        ]
    return sum(losses) / len(losses)


def tune(
    model,
    reference_model,
    data,
    *,
    steps,
    lr,
    seed=0,
    time_budget=None,
    target="logits",
    trainable=TRAINABLE,
    batch_size=1,
    progress=True,
):
    """Tune a compressed model's real-valued tensors by distillation, in place.

    Each step takes one batch of ``data`` (the batches in an order drawn from
    ``seed``, every batch once per pass), runs both models on it and makes
    one Adam step on the distillation loss.  The packed words never change;
    the model keeps its structure and runs, saves and loads as before.
    With the same model, data and seed (and no time budget) the losses and
    the tuned values are the same on every run.

    Args:
        model: a model holding :class:`~wzr.TrellisLinear` layers (e.g. from
            :func:`wzr.quantize_model`), typically a transformers causal LM.
        reference_model: the float model whose outputs are distilled; it is
            only run, never changed.
        data: token ids: a (sequences, tokens) integer tensor (split into
            batches of ``batch_size`` rows), or an iterable of (batch,
            tokens) tensors or of dicts with "input_ids" (and optionally
            "attention_mask").
        steps: number of optimiser steps (>= 0).
        lr: Adam's learning rate (> 0).
        seed: seed of the batch order.
        time_budget: optional seconds after which no new step starts.
        target: "logits" (KL divergence of the next-token distributions) or
            "blocks" (relative mean squared error of every block's output).
        trainable: subset of ("scales", "norms"): see :mod:`wzr.tuning`.
        batch_size: rows per batch when ``data`` is a tensor.
        progress: show a progress bar (tqdm) with the running loss.

    Returns:
        A :class:`TuneSummary` (loss on ``data`` before and after, per-step
        losses, time).
    """
    target = _check_target(target)
    if isinstance(steps, bool) or not isinstance(steps, int) or steps < 0:
        raise ValueError(f"steps must be an int >= 0, got {steps!r}")
    if isinstance(lr, bool) or not isinstance(lr, (int, float)) or not 0 < lr < float("inf"):
        raise ValueError(f"lr must be a positive finite number, got {lr!r}")
    if time_budget is not None and (
        isinstance(time_budget, bool)
        or not isinstance(time_budget, (int, float))
        or not time_budget >= 0
    ):
        raise ValueError(
            f"time_budget must be None or a number of seconds >= 0, got {time_budget!r}"
        )
    batches = _batches(data, batch_size)
    _check_vocabulary(model, batches)
    tensors = trainable_tensors(model, trainable)
    if not tensors:
        raise ValueError(f"the model has nothing to tune for trainable={trainable!r}")

    start = time.perf_counter()
    loss_before = distillation_loss(model, reference_model, batches, target=target)
    params = list(model.parameters())
    saved_flags = [p.requires_grad for p in params]
    modes = [(m, m.training) for m in (model, reference_model)]
    losses = []
    try:
        model.eval()
        reference_model.eval()
        for p in params:
            p.requires_grad_(False)
        for t in tensors:
            t.requires_grad_(True)
        opt = torch.optim.Adam(tensors, lr=float(lr))
        gen = torch.Generator().manual_seed(int(seed))
        order = []
        with _bar(progress, total=steps, desc="tune", unit="step") as bar:
            for _ in range(steps):
                if time_budget is not None and time.perf_counter() - start >= time_budget:
                    break
                if not order:
                    order = torch.randperm(len(batches), generator=gen).tolist()
                batch = batches[order.pop(0)]
                with torch.no_grad():
                    teacher = _outputs(reference_model, batch, target)
                with torch.enable_grad():
                    loss = _loss(
                        _outputs(model, batch, target), teacher, target, batch.get("attention_mask")
                    )
                    opt.zero_grad(set_to_none=True)
                    loss.backward()
                opt.step()
                losses.append(float(loss.detach()))
                bar.update(1)
                bar.set_postfix(loss=f"{losses[-1]:.4g}", refresh=False)
    finally:
        for t in tensors:
            t.requires_grad_(False)
            t.grad = None
        for p, flag in zip(params, saved_flags):
            p.requires_grad_(flag)
        for m, training in modes:
            m.train(training)
    loss_after = distillation_loss(model, reference_model, batches, target=target)
    return TuneSummary(
        steps=len(losses),
        seconds=time.perf_counter() - start,
        loss_before=loss_before,
        loss_after=loss_after,
        trainable_values=sum(t.numel() for t in tensors),
        target=target,
        losses=losses,
    )
