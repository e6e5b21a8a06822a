"""The command line's handling of its arguments and files: inputs are never
overwritten, outputs are checked before any work, header values are checked
before use, and no argument list ends in a traceback."""

import contextlib
import io
import json
import os
import struct

import pytest
import torch
from safetensors.torch import save_file
from torch import nn

import wzr
import wzr.cli
from wzr.cli import main

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import HealthCheck, given, settings  # noqa: E402
from hypothesis import strategies as st

MODULE = "test_cli_args:small_net"


def small_net():
    """Built by the command line from --module test_cli_args:small_net."""
    return nn.Sequential(nn.Linear(64, 32), nn.GELU(), nn.Linear(32, 32, bias=False))


def run(argv):
    """(exit status, stderr) of the command line run in this process."""
    err = io.StringIO()
    with contextlib.redirect_stderr(err), contextlib.redirect_stdout(io.StringIO()):
        try:
            status = main(argv)
        except SystemExit as exc:  # argparse: --help, usage errors
            status = exc.code
    return status, err.getvalue()


@pytest.fixture
def weights(tmp_path):
    torch.manual_seed(0)
    path = tmp_path / "w.safetensors"
    save_file(small_net().state_dict(), str(path))
    return path


@pytest.fixture
def no_work(monkeypatch):
    """Fails the test if the command starts reading weights."""

    def refuse(*args, **kwargs):
        raise AssertionError("the command started work before checking its output")

    monkeypatch.setattr(wzr.cli, "ShardLoader", refuse)


@pytest.mark.parametrize(
    "target,message",
    [
        ("{w}", "is the input file"),
        ("{link}", "is the input file"),
        ("{tmp}/./sub/../w.safetensors", "is the input file"),
        ("{tmp}/missing/out.safetensors", "cannot write"),
        ("{tmp}", "is a directory"),
    ],
)
def test_output_is_checked_before_any_work(tmp_path, weights, no_work, target, message):
    (tmp_path / "sub").mkdir()
    os.symlink(weights, tmp_path / "link.safetensors")
    before = weights.read_bytes()
    out = target.format(w=weights, link=tmp_path / "link.safetensors", tmp=tmp_path)
    status, err = run(["quantize", str(weights), "--module", MODULE, "-o", out, "--no-progress"])
    assert status == 1
    assert err.startswith("wzr: error: ") and message in err and err.count("\n") == 1, err
    assert weights.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == [
        "link.safetensors",
        "sub",
        "w.safetensors",
    ]


@pytest.mark.parametrize(
    "name", ["calib.txt", "config.json", "tokenizer_config.json", "model.safetensors.index.json"]
)
def test_every_file_read_is_an_input(tmp_path, weights, no_work, name):
    text = tmp_path / "calib.txt"
    text.write_text("x" * 200)
    for other in ("config.json", "tokenizer_config.json", "model.safetensors.index.json"):
        (tmp_path / other).write_text("{}")
    before = (tmp_path / name).read_bytes()
    status, err = run(
        [
            "quantize",
            str(weights),
            "--config",
            str(tmp_path),
            "-o",
            str(tmp_path / name),
            "--calibration",
            str(text),
            "--seq-len",
            "8",
            "--no-progress",
        ]
    )
    assert status == 1 and "is the input file" in err, err
    assert (tmp_path / name).read_bytes() == before


def test_failed_write_is_one_error_line(tmp_path, weights, monkeypatch):
    import safetensors.torch

    def broken(*args, **kwargs):
        raise safetensors.SafetensorError("No space left on device")

    monkeypatch.setattr(safetensors.torch, "save_file", broken)
    out = tmp_path / "out.safetensors"
    status, err = run(
        ["quantize", str(weights), "--module", MODULE, "-o", str(out), "--no-progress", "-q"]
    )
    assert (
        status == 1
        and err == f"wzr: error: cannot write checkpoint {out}: No space left on device\n"
    )
    assert sorted(p.name for p in tmp_path.iterdir()) == ["w.safetensors"]


def test_model_that_cannot_take_tokens_is_one_error(tmp_path, weights):
    text = tmp_path / "calib.txt"
    text.write_text("x" * 200)
    out = tmp_path / "out.safetensors"
    status, err = run(
        [
            "quantize",
            str(weights),
            "--module",
            MODULE,
            "-o",
            str(out),
            "--calibration",
            str(text),
            "--seq-len",
            "8",
            "--no-progress",
            "-q",
        ]
    )
    assert status == 1 and err.startswith(
        "wzr: error: the model cannot run on the calibration tokens (a batch of shape (1, 8))"
    ), err
    assert not out.exists()


def _checkpoint(tmp_path, weights):
    out = tmp_path / "q.safetensors"
    assert (
        run(["quantize", str(weights), "--module", MODULE, "-o", str(out), "--no-progress", "-q"])[
            0
        ]
        == 0
    )
    return out


def _edit_header(path, edit):
    raw = path.read_bytes()
    (n,) = struct.unpack("<Q", raw[:8])
    header = json.loads(raw[8 : 8 + n])
    edit(header)
    h = json.dumps(header).encode()
    path.write_bytes(struct.pack("<Q", len(h)) + h + raw[8 + n :])


def _layers(change):
    def edit(header):
        layers = json.loads(header["__metadata__"]["layers"])
        change(layers["0"])
        header["__metadata__"]["layers"] = json.dumps(layers)

    return edit


@pytest.mark.parametrize(
    "edit,message",
    [
        # A string times a large number would build a string of many gigabytes.
        (
            _layers(lambda cfg: cfg.update(out_features="x" * 1000, in_features=10**7)),
            "layer '0': out_features",
        ),
        (_layers(lambda cfg: cfg.update(R=None)), "layer '0': R = None is invalid"),
        (
            lambda h: h["__metadata__"].update(layers="[" * 100000 + "]" * 100000),
            "nested too deeply",
        ),
        (lambda h: h.update({"deep": json.loads("[" * 500 + "]" * 500)}), "bad entry"),
    ],
)
def test_info_checks_header_values_like_the_loader(tmp_path, weights, edit, message):
    path = _checkpoint(tmp_path, weights)
    _edit_header(path, edit)
    status, err = run(["info", str(path)])
    assert status == 1 and err.startswith("wzr: error: ") and message in err, err
    with pytest.raises(wzr.CheckpointError) as loader:
        wzr.load_quantized(small_net(), path)
    assert err == f"wzr: error: {loader.value}\n"


# ---------------------------------------------------------------------------
# Random argument lists.

FLAGS = [
    "quantize",
    "info",
    "-o",
    "--output",
    "--config",
    "--module",
    "-R",
    "--bits",
    "--R2",
    "--block",
    "--seed",
    "--include",
    "--exclude",
    "--calibration",
    "--seq-len",
    "--samples",
    "--no-progress",
    "-q",
    "--quiet",
    "--help",
    "-h",
    "--",
]
NUMBERS = ["0", "1", "2", "3", "4", "5", "-1", "64", "16", "3.5", "1e9", "99999999999999999999"]


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    d = tmp_path_factory.mktemp("args")
    torch.manual_seed(0)
    save_file(small_net().state_dict(), str(d / "w.safetensors"))
    (d / "calib.txt").write_text("some calibration text " * 20)
    (d / "dir").mkdir()
    (d / "config.json").write_text("{not json")
    return d


def _tokens(d):
    paths = [
        str(d / n)
        for n in (
            "w.safetensors",
            "calib.txt",
            "dir",
            "out.safetensors",
            "missing/o.safetensors",
            "config.json",
            "nothing",
        )
    ]
    return st.lists(
        st.one_of(
            st.sampled_from(FLAGS),
            st.sampled_from(NUMBERS),
            st.sampled_from(paths + [str(d), MODULE, "os:getcwd", "*"]),
            st.text(max_size=8),
        ),
        max_size=12,
    )


@settings(
    max_examples=60,
    deadline=None,
    derandomize=True,
    suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow],
)
@given(data=st.data())
def test_no_argument_list_ends_in_a_traceback(files, data):
    argv = data.draw(_tokens(files))
    status, err = run(argv)
    assert status in (0, 1, 2), (argv, status)
    if status:
        assert err.rstrip("\n").splitlines()[-1].startswith("wzr: error: "), (argv, err)
    assert "Traceback" not in err, (argv, err)
    assert (files / "w.safetensors").exists() and (files / "calib.txt").exists()


@settings(
    max_examples=25,
    deadline=None,
    derandomize=True,
    suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow],
)
@given(
    options=st.lists(
        st.sampled_from(
            [
                ["-R", "3"],
                ["-R", "5"],
                ["--R2", "1"],
                ["--R2", "0"],
                ["--block", "32"],
                ["--block", "48"],
                ["--seed", "-3"],
                ["--include", "0"],
                ["--exclude", "*"],
                ["--calibration", "{d}/calib.txt"],
                ["--seq-len", "8"],
                ["--samples", "2"],
                ["--seq-len", "100000"],
                ["--samples", "0"],
                ["--config", "{d}"],
                ["-q"],
            ]
        ),
        max_size=4,
    )
)
@pytest.mark.slow
def test_quantize_options_end_in_a_checkpoint_or_one_error(files, options):
    """Valid inputs with random options: a loadable checkpoint, or an error line."""
    out = files / "opt.safetensors"
    if out.exists():
        out.unlink()
    argv = [
        "quantize",
        str(files / "w.safetensors"),
        "--module",
        MODULE,
        "-o",
        str(out),
        "--no-progress",
    ] + [a.format(d=files) for o in options for a in o]
    status, err = run(argv)
    assert status in (0, 1, 2), (argv, status)
    if status:
        assert err.rstrip("\n").splitlines()[-1].startswith("wzr: error: "), (argv, err)
        assert not out.exists()
    else:
        wzr.load_quantized(small_net(), out)
