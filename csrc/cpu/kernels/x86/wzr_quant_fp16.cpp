// AVX-512 FP16 tier: the AVX-512 trellis search (integer costs need nothing
// from the FP16 extension), compiled with this tier's flags and namespace.
#define WZR_QUANT_TIER_FP16 1
#include "wzr_quant_avx512.cpp"
