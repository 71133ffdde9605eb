// talven: the program's entry. Without arguments it is the interactive program: the current
// directory holds the data files, the terminal is taken at the start and given back on every
// way out. Options: --help, --version.
#include <cstdio>
#include <cstring>

#include "platform/terminal.hpp"
#include "shell/talven.hpp"

namespace {

constexpr const char kUsage[] =
    "Usage: talven            the interactive program, in the data directory (the current one)\n"
    "       talven --help     this text\n"
    "       talven --version  the program's version\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    if (std::strcmp(argv[1], "--help") == 0 && argc == 2) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (std::strcmp(argv[1], "--version") == 0 && argc == 2) {
      std::printf("talven %s\n", TALVEN_VERSION);
      return 0;
    }
    std::fprintf(stderr, "talven: unknown option or command: %s\n%s", argv[1], kUsage);
    return 2;
  }
  platform::Terminal terminal;
  if (!terminal.ok()) {
    std::fprintf(stderr, "talven: needs a terminal (standard input and output must be a terminal)\n");
    return 1;
  }
  talven::TALVEN();
  return 0;
}
