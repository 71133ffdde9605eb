// talven: the program's entry. Without arguments it is the interactive program: the current
// directory holds the data files, the terminal is taken at the start and given back on every
// way out; a run ended from a stop box tells its message on standard error and exits with 1.
// With a command it is one of the commands of app/command_line.hpp (run, print, list, ...),
// which need no terminal; -C DIR names the data directory of either.
#include <cstdio>
#include <string>
#include <vector>

#include "app/command_line.hpp"
#include "app/talven.hpp"
#include "platform/cp437.hpp"
#include "platform/released_files.hpp"
#include "platform/system.hpp"
#include "platform/terminal.hpp"

int main(int argc, char** argv) {
  if (argc > 1) {
    const int rc = talven::command_line(std::vector<std::string>(argv + 1, argv + argc));
    // A run's replaced report and its listing are freed before the command counts as done.
    platform::wait_for_released_files();
    if (rc >= 0) return rc;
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
  platform::wait_for_released_files();
  // Ended from a stop box: its message went with the program's screen, so it is told once
  // more on the shell's, and the run counts as failed.
  if (!stop.empty()) {
    std::fprintf(stderr, "talven: %s%s\n", platform::cp437_to_utf8(stop).c_str(),
                 platform::access_fault_note(stop).c_str());
    return 1;
  }
  return 0;
}
