/* Exits 0 when an AVX2 gather whose index vector is ymm4 reads the indexed
 * elements, 1 when it reads element 0 for every lane.  Some qemu-x86_64
 * releases decode VSIB index register 4 as "no index", which breaks every
 * table-lookup gather the compiler happens to give that register; the qemu
 * test uses this to tell an emulator fault from a kernel fault. */
#include <stdio.h>

int main(void) {
  static const float tab[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  static const int idx[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  float out[8];
  __asm__ volatile(
      "vpcmpeqd %%ymm1, %%ymm1, %%ymm1\n\t"
      "vmovdqu (%1), %%ymm4\n\t"
      "vmovaps %%ymm1, %%ymm7\n\t"
      "vxorps %%xmm0, %%xmm0, %%xmm0\n\t"
      "vgatherdps %%ymm7, (%2, %%ymm4, 4), %%ymm0\n\t"
      "vmovups %%ymm0, (%0)\n\t"
      "vzeroupper\n\t"
      :
      : "r"(out), "r"(idx), "r"(tab)
      : "xmm0", "xmm1", "xmm4", "xmm7", "memory");
  for (int i = 0; i < 8; ++i)
    if (out[i] != tab[idx[i]]) {
      printf("gather with index ymm4: lane %d read %g, want %g\n", i, out[i], tab[idx[i]]);
      return 1;
    }
  return 0;
}
