// Running commands: the stand-in for the DOS command interpreter. A command text as the
// procedures form it ("NDIR ... > MONTHLY.QRY", "COPY TEMP.FIL+MONTHLY.ERR TEMP.FIL",
// "ERASE TEMP.FIL", "BROWSE MONTHLY.QRY") runs here and the caller waits until it has ended.
//
// COPY and ERASE are commands of the interpreter itself and run inside the program
// (platform/internal_commands.hpp).
//
// Every other command is an outside program, found first in the tools directory (the
// program's own stand-ins for BROWSE and NPRINT), then on PATH. Its environment is the
// program's, with the tools directory put in front of PATH and SERVER_VOLUME_PREFIX set
// from the settings (platform/settings.hpp).
//
// While an outside program runs, the terminal is handed to it (Screen::leave_for_child and
// back_from_child) and the program ignores SIGINT, SIGQUIT and SIGTSTP; the child gets the
// default dispositions. A child stopped by Ctrl+Z is continued at once.
//
// Not thread-safe: one thread of control runs commands.
#pragma once
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Runs a command text. Leading and trailing blanks and control characters are removed
// first; the text is passed whole, whatever its length. A first word COPY or ERASE (any
// case) is the internal command; otherwise the text runs as "/bin/sh -c 'set -f; <text>'"
// (redirection works, wildcards are not expanded). An empty text runs nothing and gives 0.
// Returns the exit status (0 success, 128 + n when ended by signal n, 127 when the program
// was not found), or -1 when nothing may run any more (Screen::quitting()) or the process
// could not be started.
int run_command(std::string_view text);
// The same, but the message of a failed internal command (COPY, ERASE) is put into *message
// (emptied first) instead of being printed; an outside program's output is not caught.
int run_command(std::string_view text, std::string* message);

// What run_captured reports while the command runs.
struct CaptureWatch {
  // About five times a second, and once when the command has ended: the bytes and lines (line
  // feeds) written so far into the output file.
  std::function<void(long long bytes, long long lines)> tick;
  // The command's standard error, piece by piece as it comes (not split into lines).
  std::function<void(std::string_view text)> error_output;
};

// Runs a query's command text as run_command does (an internal command included), but with its
// standard output going into the open file out_fd (which must be open for reading and writing,
// at offset 0; the program opened it, no shell ever sees its name), its standard error caught
// and handed to watch.error_output, and standard input from /dev/null. The terminal is not
// handed over: the program's screen stays as it is and keys typed meanwhile wait unread. The
// command runs in a process group of its own; on a termination signal
// (platform::termination_signal) it is sent SIGTERM, and SIGKILL a second later. Returns as
// run_command: -1 when the program is ending or the command could not be started (the reason
// then goes to watch.error_output).
int run_captured(std::string_view text, int out_fd, const CaptureWatch& watch);

class OutputCount;

// A query's command run as run_captured runs it, watched step by step by its caller. Not
// copyable; a command still running when the object goes is ended as terminate() says and
// waited for.
class CapturedCommand {
 public:
  CapturedCommand();
  ~CapturedCommand();
  CapturedCommand(const CapturedCommand&) = delete;
  CapturedCommand& operator=(const CapturedCommand&) = delete;

  // Starts text as run_captured does; watch is kept for the steps. An internal command (COPY,
  // ERASE) and an empty text run to their end here. False when nothing could start (the reason
  // went to watch.error_output) or the program is ending.
  bool start(std::string_view text, int out_fd, const CaptureWatch& watch);
  // Watches the command for up to timeout_ms (0: a look): its standard error goes to
  // watch.error_output, the tick is given, and a termination signal ends it (terminate()).
  // True once the command has ended (at once when it had already).
  bool step(int timeout_ms);
  bool ended() const { return ended_; }
  // Once ended: the exit status, 128 + n when ended by signal n, -1 when it could not be waited for.
  int status() const { return status_; }
  // Ends the command's whole process group: SIGTERM now, SIGKILL a second later (the steps
  // go on watching; the SIGKILL also goes to what is left once the command itself has ended
  // before it). Nothing when it has ended or was told already.
  void terminate();

 private:
  void finish(int rc);
  CaptureWatch watch_;
  std::unique_ptr<OutputCount> count_;
  pid_t pid_ = -1;
  int err_fd_ = -1;
  bool err_open_ = false;
  bool ended_ = false, killed_ = false;
  int status_ = -1;
  long long terminate_at_ = -1;  // when SIGTERM was sent
  long long next_tick_ = 0;
};

// Runs a program with this argument vector, never through a shell: every element reaches
// the program as one argument, whatever characters it holds. argv[0] COPY or ERASE (any
// case) is the internal command with the other elements as its arguments. argv[0] without
// a slash is looked up in the tools directory, then on PATH. Results as run_command; an
// empty vector gives -1; a program that is not found prints "Bad command or file name" on
// standard error and gives 127.
int run_program(const std::vector<std::string>& argv);
// The same, but the message of a failed internal command is put into *message (emptied first)
// instead of being printed.
int run_program(const std::vector<std::string>& argv, std::string* message);

// The directory of the program's stand-in tools. Default, from the running executable's own
// directory D (of /proc/self/exe): D/tools when it exists (the build tree), else
// D/../libexec/talven when that exists (the installed tree), else D/tools.
// set_tools_dir changes it (tests).
void set_tools_dir(std::string path);
std::string tools_dir();

}  // namespace platform
