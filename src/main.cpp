// talven: the program's entry. Without arguments it is the interactive program: the current
// directory holds the data files, the terminal is taken at the start and given back on every
// way out; a run ended from a stop box tells its message on standard error and exits with 1.
// Options: --help, --version.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/cp437.hpp"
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
  std::string stop;
  {
    platform::Terminal terminal;
    if (!terminal.ok()) {
      std::fprintf(stderr, "talven: %s\n", terminal.problem().c_str());
      return 1;
    }
    talven::TALVEN();
    stop = platform::Screen::get().stop_text();
  }
  // Ended from a stop box: its message went with the program's screen, so it is told once
  // more on the shell's, and the run counts as failed.
  if (!stop.empty()) {
    std::fprintf(stderr, "talven: %s\n", platform::cp437_to_utf8(stop).c_str());
    return 1;
  }
  return 0;
}
