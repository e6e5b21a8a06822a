"""Runs a fixed set of wzr operations and saves what they returned.

Usage: python qemu_probe.py INPUTS OUTPUTS

INPUTS is a torch.save'd dict made by tests/test_qemu.py (packed matrices,
inputs, scales, sign vectors, block tables). OUTPUTS receives a dict with the
tier the module chose, the availability of every tier name, the message of
each refused wzr_cpu_set_isa, and every operation's result under each decode
variant. The test runs this once natively (WZR_CPU_ISA set to the tier an
emulated processor should get) and once under qemu-x86_64 -cpu MODEL with
WZR_CPU_ISA unset, then compares the two bit for bit.
"""

import sys

import torch

import wzr
from wzr import _C_cpu as C

TIERS = wzr.ISA_NAMES


def tier_report():
    info = {"active": C.wzr_cpu_active_isa(), "available": {}, "refusals": {}}
    for name in TIERS:
        info["available"][name] = bool(C.wzr_cpu_isa_available(name))
        if not info["available"][name]:
            try:
                C.wzr_cpu_set_isa(name)
                info["refusals"][name] = None
            except RuntimeError as e:
                info["refusals"][name] = str(e)
    info["active_after_refusals"] = C.wzr_cpu_active_isa()
    return info


def operations(d):
    r = {}
    for R in (1, 2, 3, 4):
        r[f"decompress_R{R}"] = C.wzr_decompress_trellis_3inst_cpu(
            d[f"packed_R{R}"], d["m"], d["k"], allow_r1=True
        )
    m, k = d["m"], d["k"]
    r["matvec"] = C.wzr_decode_matvec_trellis_3inst_cpu(
        d["x"][0], d["packed_R2"], m, k, wscale=0.75
    )
    out = d["y0"][0].clone()
    r["matvec_accum_R1"] = C.wzr_decode_matvec_trellis_3inst_cpu(
        d["x"][0], d["packed_R1"], m, k, 1.25, out, True
    )
    r["matmul"] = C.wzr_decode_matmul_trellis_3inst_cpu(d["x"], d["packed_R4"], m, k, 0.5)
    out = d["y0"].clone()
    r["matmul_accum_R3"] = C.wzr_decode_matmul_trellis_3inst_cpu(
        d["x"], d["packed_R3"], m, k, 2.0, out, True
    )
    for B in (1, 3):
        r[f"fused_B{B}"] = C.wzr_fused_linear_trellis_3inst_cpu(
            d["x"][:B], d["sv"], d["su"], d["packed_R2"], d["meta_n"], d["meta_m"], 0.3, k, m, k, m
        )
        r[f"fused_rvq2_B{B}"] = C.wzr_fused_linear_trellis_3inst_rvq2_cpu(
            d["x"][:B],
            d["sv"],
            d["su"],
            d["packed_R3"],
            d["packed_R1"],
            d["meta_n"],
            d["meta_m"],
            0.3,
            0.125,
            k,
            m,
            k,
            m,
        )
    return r


def main(inputs, outputs):
    d = torch.load(inputs)
    result = {"info": tier_report()}
    for variant in ("arith", "lut"):
        C.wzr_cpu_set_decode_variant(variant)
        result[variant] = operations(d)
    torch.save(result, outputs)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
