#include <cstdio>

int main() {
  std::puts("Velorinth Wickerlight! v3.0.3");
  return 0;
}
