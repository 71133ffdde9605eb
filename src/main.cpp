// talven: the program's entry. Without arguments it is the interactive program: the current
// directory holds the data files, the terminal is taken at the start and given back on every
// way out. With arguments it is one of the commands of shell/command_line.hpp (run, print,
// list, --help, --version), which need no terminal.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/terminal.hpp"
#include "shell/command_line.hpp"
#include "shell/talven.hpp"

int main(int argc, char** argv) {
  if (argc > 1) return talven::command_line(std::vector<std::string>(argv + 1, argv + argc));
  platform::Terminal terminal;
  if (!terminal.ok()) {
    std::fprintf(stderr, "talven: needs a terminal (standard input and output must be a terminal)\n");
    return 1;
  }
  talven::TALVEN();
  return 0;
}
