/* A stand-in for bcryptprimitives.dll in test prefixes of Wine versions that
 * lack ProcessPrng, which the Go runtime calls at start. Windows 10/11 have
 * the real DLL; this one only ever lives in a test prefix. */
#include <windows.h>
#include <bcrypt.h>

__declspec(dllexport) BOOL WINAPI ProcessPrng(PBYTE data, SIZE_T len) {
  /* BCryptGenRandom takes a ULONG length: fill larger buffers in steps. */
  while (len > 0) {
    ULONG n = len > 0x40000000u ? 0x40000000u : (ULONG)len;
    if (BCryptGenRandom(NULL, data, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) return FALSE;
    data += n;
    len -= n;
  }
  return TRUE;
}
