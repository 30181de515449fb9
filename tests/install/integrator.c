/* A program of someone else's, built against the installed library:
 *     integrator MODEL INPUT OUTPUT
 * prints the interface version, the result code and the final progress, and exits 0 when
 * the library is the version this header describes. */
#include <cleaner.h>
#include <stdio.h>

int main(int argc, char** argv) {
  if (argc != 4) {
    fputs("usage: integrator MODEL INPUT OUTPUT\n", stderr);
    return 2;
  }
  int32_t progress = 0;
  const int32_t cancel = 0;
  char message[256] = "";
  const int code = wd_clean(argv[1], argv[2], argv[3], &progress, &cancel, message,
                            sizeof message);
  printf("abi %d, result %d, progress %d, message \"%s\"\n", wd_abi(), code, (int)progress,
         message);
  return wd_abi() == WD_ABI_VERSION ? 0 : 1;
}
