#!/usr/bin/env bash
# Fails when code meant for baseline x86-64 uses AVX registers: the
# baseline members of the kernel library must contain no ymm/zmm operand, and
# each tier's accessor (called before the tier gate) must be plain code with
# no VEX/EVEX instruction.
set -euo pipefail
lib=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
ar x "$lib"
status=0
for obj in *.o; do
  case "$obj" in
    wzr_trellis_cpu_avx2*|wzr_trellis_cpu_avx512*|wzr_trellis_cpu_fp16*|wzr_quant_avx2*|wzr_quant_avx512*)
      # A tier object may export only its accessors: any other global or weak
      # definition (an inline or template instance) could be picked by the
      # linker for code outside the tier.
      exported=$(nm -C "$obj" | awk '$2 ~ /^[TWVBDRu]$/ {$1=""; $2=""; sub(/^  /, ""); print}' |
                 grep -Ev '^(wzr_cpu::(avx2|avx512|avx512fp16)_(kernels|probes)\(\)|wzr_cpu::quant_(avx2|avx512)_kernels\(\)|DW\.ref\..*)$' || true)
      if [ -n "$exported" ]; then
        echo "isa check: tier object $obj exports more than its accessors:"; printf '%s\n' "$exported" | head -5
        status=1
      fi
      # Instructions outside the tier's gate: the AVX2 tier may not use any
      # EVEX encoding (zmm, opmask or xmm16-31 registers); the AVX-512 tiers
      # are gated on F, VL, BW (and FP16) only, so nothing from DQ, VBMI,
      # VBMI2 or IFMA may appear.
      case "$obj" in
        wzr_trellis_cpu_avx2*|wzr_quant_avx2*) deny='%zmm|%k[0-7]|%[xy]mm(1[6-9]|2[0-9]|3[01])\b' ;;
        *) deny='\b(vpmov[dq]2m|vpmovm2[dq]|vpmullq|vcvt[tu]*p[sd]2u?qq|vcvtu?qq2p[sd]|vrangep|vreducep|vfpclassp|kmovb|kaddw|kaddb|kandb|korb|kxorb|knotb|ktestb|ktestw|kshiftlb|kshiftrb|vpermb|vperm[it]2b|vpmultishiftqb|vpshldv?[wdq]|vpshrdv?[wdq]|vpcompress[bw]|vpexpand[bw]|v(insert|extract)[if](32x8|64x2)|vbroadcast[if](32x8|64x2)|vbroadcasti32x2|vpmadd52[lh]uq)\b|\bv(and|andn|or|xor)p[sd][^%]*%zmm' ;;
      esac
      bad=$(objdump -d --no-show-raw-insn "$obj" | grep -E "$deny" | head -5 || true)
      if [ -n "$bad" ]; then
        echo "isa check: $obj uses instructions outside its tier's gate:"; printf '%s\n' "$bad"
        status=1
      fi
      for acc in avx2_kernels avx512_kernels avx512fp16_kernels avx2_probes avx512_probes avx512fp16_probes quant_avx2_kernels quant_avx512_kernels; do
        sym=$(nm -C "$obj" | awk -v a="wzr_cpu::${acc}()" '$2=="T" && index($0,a){print $1}' | head -1)
        [ -n "$sym" ] || continue
        body=$(objdump -d --no-show-raw-insn -C "$obj" |
               awk -v a="<wzr_cpu::${acc}()>:" 'index($0,a){on=1;next} on&&/^$/{on=0} on')
        if printf '%s\n' "$body" | grep -Eq '%[xyz]mm|\bv[a-z]'; then
          echo "isa check: accessor ${acc} in $obj uses vector instructions:"; printf '%s\n' "$body"
          status=1
        fi
      done ;;
    *)
      if objdump -d --no-show-raw-insn "$obj" | grep -Eq '%[yz]mm|%k[0-7]'; then
        echo "isa check: baseline object $obj uses AVX registers:"
        objdump -d --no-show-raw-insn -C "$obj" | grep -E '%[yz]mm|%k[0-7]' | head -5
        status=1
      fi ;;
  esac
done
[ $status -eq 0 ] && echo "isa check: baseline objects and tier accessors are clean"
exit $status
