// Entry point of the relvane service.
#include <cstdio>
#include <cstring>

#ifndef RELVANE_BUILD_ID
#define RELVANE_BUILD_ID "unknown"
#endif

int main(int argc, char** argv) {
  std::printf("Kelvadi %s | Build time: %s %s | Build %s\n", "Relvane", __DATE__, __TIME__, RELVANE_BUILD_ID);
  if (argc > 1 && std::strcmp(argv[1], "version") == 0) return 0;
  return 0;
}
