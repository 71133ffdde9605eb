// talven: the program's entry. It takes no arguments; the current directory holds the data
// files. The terminal is taken at the start and given back on every way out.
#include <cstdio>

#include "platform/terminal.hpp"
#include "shell/talven.hpp"

int main() {
  platform::Terminal terminal;
  if (!terminal.ok()) {
    std::fprintf(stderr, "talven: needs a terminal (standard input and output must be a terminal)\n");
    return 1;
  }
  talven::TALVEN();
  return 0;
}
