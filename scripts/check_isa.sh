#!/usr/bin/env bash
# Fails when code meant for the baseline instruction set uses a vector
# extension it cannot assume.
#
# On x86-64 the baseline members of the kernel library must contain no
# ymm/zmm operand, and each tier's accessors (called before the tier gate)
# must be plain code with no VEX/EVEX instruction.  On aarch64 no baseline
# member and no neon tier object may use half-precision arithmetic (FEAT_FP16:
# an arithmetic instruction on h registers or .4h/.8h lanes; the ARMv8.0
# conversions FCVT, FCVTL and FCVTN between half and single are allowed), no
# object may use SVE, the dot products, bfloat16 or FEAT_FHM instructions, and
# the accessors may touch no floating-point or vector register.
#
# Usage: check_isa.sh LIBRARY [ID:SOURCE ...]
# Each ID:UNIT names a unit compiled with a tier's flags (CMake's wzr_tier
# passes them all, e.g. AVX2:wzr_fht_cpu_vec_avx2.cpp, one generated unit
# per tier and source); every other member of the library is baseline code.
# OBJDUMP and NM name the target's tools (CMake passes its own; the host's by
# default).
set -euo pipefail
OBJDUMP=${OBJDUMP:-objdump}
NM=${NM:-nm}
objdump() { "$OBJDUMP" "$@"; }
nm() { "$NM" "$@"; }
lib=$1
shift
declare -A tier_of=()
for spec in "$@"; do tier_of["${spec#*:}.o"]=${spec%%:*}; done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
ar x "$lib"
status=0
for obj in "${!tier_of[@]}"; do
  if [ ! -f "$obj" ]; then
    echo "isa check: tier object $obj is not in $lib"
    status=1
  fi
done
# The accessors of a tier object: parameterless functions wzr_cpu::<tier>_<family>().
accessor_re='^wzr_cpu::[A-Za-z0-9_]+\(\)$'

# Tier objects may export only their accessors and instances in their own
# capability namespace (wzr_cpu::cap_<tier>, which only code compiled for the
# same tier names): any other global or weak definition (an inline or
# template instance) could be picked by the linker for code outside the tier.
check_exports() {
  local obj=$1 tier=$2 exported
  exported=$(nm -C "$obj" | awk '$2 ~ /^[TWVBDRu]$/ {$1=""; $2=""; sub(/^  /, ""); print}' |
             grep -Ev "$accessor_re|^DW\.ref\..*$" | grep -Fv "wzr_cpu::cap_${tier,,}::" || true)
  if [ -n "$exported" ]; then
    echo "isa check: tier object $obj exports more than its accessors:"; printf '%s\n' "$exported" | head -5
    status=1
  fi
}

# The disassembly of the accessors of obj (one function after the other).
accessor_bodies() {
  local obj=$1 acc
  for acc in $(nm -C "$obj" | awk '$2 == "T" {$1=""; $2=""; sub(/^  /, ""); print}' |
               grep -E "$accessor_re"); do
    objdump -d --no-show-raw-insn -C "$obj" |
      awk -v a="<${acc}>:" 'index($0,a){on=1;next} on&&/^$/{on=0} on'
  done
}

arch=$(objdump -f "$(ls ./*.o | head -1)" | awk '/architecture:/ {sub(",", "", $2); print $2}')
if [ "$arch" = "aarch64" ]; then
  # Instruction lines as "mnemonic operands", symbol names and comments cut.
  insns() { objdump -d --no-show-raw-insn "$1" | awk -F'\t' 'NF >= 2 && $1 ~ /^ *[0-9a-f]+:$/ {
              ops = $3; sub(/ *\/\/.*/, "", ops); sub(/ *<.*/, "", ops); print $2 " " ops}'; }
  # Half-precision arithmetic: a floating-point instruction (or an integer
  # to half conversion) with a half operand, other than the conversions.
  half_arith() { awk '($1 ~ /^(f|[su]cvtf)/) && ($1 !~ /^fcvt[ln]?2?$/) &&
                      ($0 ~ /[ ,{]h[0-9]+([ ,}]|$)|\.[248]h|\.h\[/)'; }
  never='^(([su]|us|su)dot|bf(cvtn?2?|dot|mmla|mlal[bt])|fmlal2?|fmlsl2?|[su]mmla|usmmla) |[ ,{]z[0-9]+\.|[ ,{]p[0-9]+/'
  seen_half=0
  for obj in *.o; do
    tier=${tier_of[$obj]:-}
    text=$(insns "$obj")
    bad=$(grep -E "$never" <<<"$text" | head -5 || true)
    if [ "$tier" != "NEONFP16" ]; then
      bad+=$(half_arith <<<"$text" | head -5)
    elif [ -n "$(half_arith <<<"$text" | head -1)" ]; then
      seen_half=1
    fi
    if [ -n "$bad" ]; then
      echo "isa check: $obj (${tier:-baseline}) uses instructions outside its gate:"; printf '%s\n' "$bad"
      status=1
    fi
    if [ -n "$tier" ]; then
      check_exports "$obj" "$tier"
      body=$(accessor_bodies "$obj" | awk -F'\t' '{sub(/ *<.*/, "", $3); print $2 " " $3}')
      if grep -Eq '[ ,{\[][bhsdqvz][0-9]+([ ,}.\]]|$)' <<<"$body"; then
        echo "isa check: an accessor in $obj uses floating-point or vector registers:"; printf '%s\n' "$body"
        status=1
      fi
    fi
  done
  # The detector itself: the half-precision tier's decode is one such
  # addition, so a build with that tier and no match means the pattern broke.
  if printf '%s\n' "${tier_of[@]}" | grep -qx NEONFP16 && [ $seen_half -eq 0 ]; then
    echo "isa check: no half-precision arithmetic found in the NEONFP16 objects (pattern broken?)"
    status=1
  fi
  [ $status -eq 0 ] && echo "isa check: baseline objects, tier objects and accessors are clean"
  exit $status
fi
for obj in *.o; do
  tier=${tier_of[$obj]:-}
  defined=$(nm -C "$obj" | awk '$2 == "T" {$1=""; $2=""; sub(/^  /, ""); print}')
  case "${tier:+tier}" in
    tier)
      # A tier object may export only its accessors and instances in its own
      # capability namespace (wzr_cpu::cap_<tier>, which only code compiled
      # for the same tier names): any other global or weak definition (an
      # inline or template instance) could be picked by the linker for code
      # outside the tier.
      own_ns="wzr_cpu::cap_${tier,,}::"
      exported=$(nm -C "$obj" | awk '$2 ~ /^[TWVBDRu]$/ {$1=""; $2=""; sub(/^  /, ""); print}' |
                 grep -Ev "$accessor_re|^DW\.ref\..*$" | grep -Fv "$own_ns" || true)
      if [ -n "$exported" ]; then
        echo "isa check: tier object $obj exports more than its accessors:"; printf '%s\n' "$exported" | head -5
        status=1
      fi
      # Instructions outside the tier's gate: the AVX2 tier may not use any
      # EVEX encoding (zmm, opmask or xmm16-31 registers); the AVX-512 tier
      # is gated on F, VL, BW only, so nothing from DQ, VBMI, VBMI2 or IFMA
      # may appear; the FP16 tier adds FP16 and VBMI2 to that gate.
      vbmi2='vpshldv?[wdq]|vpshrdv?[wdq]|vpcompress[bw]|vpexpand[bw]'
      others='vpmov[dq]2m|vpmovm2[dq]|vpmullq|vcvt[tu]*p[sd]2u?qq|vcvtu?qq2p[sd]|vrangep|vreducep|vfpclassp|kmovb|kaddw|kaddb|kandb|korb|kxorb|knotb|ktestb|ktestw|kshiftlb|kshiftrb|vpermb|vperm[it]2b|vpmultishiftqb|v(insert|extract)[if](32x8|64x2)|vbroadcast[if](32x8|64x2)|vbroadcasti32x2|vpmadd52[lh]uq'
      case "$tier" in
        TESTSCALAR) deny='%[yz]mm|%k[0-7]' ;;
        AVX2) deny='%zmm|%k[0-7]|%[xy]mm(1[6-9]|2[0-9]|3[01])\b' ;;
        AVX512FP16) deny="\\b($others)\\b|\\bv(and|andn|or|xor)p[sd][^%]*%zmm" ;;
        *) deny="\\b($vbmi2|$others)\\b|\\bv(and|andn|or|xor)p[sd][^%]*%zmm" ;;
      esac
      bad=$(objdump -d --no-show-raw-insn "$obj" | grep -E "$deny" | head -5 || true)
      if [ -n "$bad" ]; then
        echo "isa check: $obj uses instructions outside its tier's gate:"; printf '%s\n' "$bad"
        status=1
      fi
      for acc in $(printf '%s\n' "$defined" | grep -E "$accessor_re"); do
        body=$(objdump -d --no-show-raw-insn -C "$obj" |
               awk -v a="<${acc}>:" 'index($0,a){on=1;next} on&&/^$/{on=0} on')
        if grep -Eq '%[xyz]mm|\bv[a-z]' <<<"$body"; then
          echo "isa check: accessor ${acc} in $obj uses vector instructions:"; printf '%s\n' "$body"
          status=1
        fi
      done ;;
    *)
      # grep reads all of objdump's output (no -q): with pipefail, an early
      # exit would kill objdump with SIGPIPE and hide the very match it found.
      if objdump -d --no-show-raw-insn "$obj" | grep -E '%[yz]mm|%k[0-7]' >/dev/null; then
        echo "isa check: baseline object $obj uses AVX registers:"
        objdump -d --no-show-raw-insn -C "$obj" | grep -E '%[yz]mm|%k[0-7]' | head -5 || true
        status=1
      fi ;;
  esac
done
[ $status -eq 0 ] && echo "isa check: baseline objects and tier accessors are clean"
exit $status
