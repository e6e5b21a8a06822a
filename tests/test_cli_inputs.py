"""The quantize command's inputs and output options: --dense-dtype."""

import pytest
import torch
from safetensors.torch import save_file
from torch import nn

from wzr.checkpoint import read_header
from wzr.cli import main


def small_net():
    """Built by the command line from --module test_cli_inputs:small_net."""
    return nn.Sequential(
        nn.Linear(128, 64), nn.GELU(), nn.Linear(64, 96, bias=False), nn.Linear(96, 64)
    )


def test_dense_dtype_option(tmp_path, capsys):
    torch.manual_seed(3)
    net = small_net()
    weights = tmp_path / "net.safetensors"
    save_file(net.state_dict(), str(weights))
    out = tmp_path / "out.safetensors"
    assert (
        main(
            [
                "quantize",
                str(weights),
                "--module",
                "test_cli_inputs:small_net",
                "-o",
                str(out),
                "--include",
                "0",
                "--block",
                "32",
                "--dense-dtype",
                "bf16",
            ]
        )
        == 0
    )
    h = read_header(out)
    assert h.entries["2.weight"][0] == "BF16" and h.entries["3.bias"][0] == "BF16"
    assert h.entries["0.sv"][0] == "F32"
    captured = capsys.readouterr()
    assert "bits per weight" in captured.out
    # Off a terminal the progress comes as lines.
    assert "wzr quantize: layer 1/1 0" in captured.err
    with pytest.raises(SystemExit) as info:
        main(
            [
                "quantize",
                str(weights),
                "--module",
                "test_cli_inputs:small_net",
                "-o",
                str(out),
                "--dense-dtype",
                "int8",
            ]
        )
    assert info.value.code == 2 and "invalid choice: 'int8'" in capsys.readouterr().err
