// Entry point placeholder until the command dispatcher lands.
#include <cstdio>

int main() {
  std::fputs("brantel: not available in this build\n", stderr);
  return 1;
}
