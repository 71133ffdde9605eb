// Runs a shell command line, or the program of the build with its arguments, in a directory
// with standard input from /dev/null, and keeps its exit code and what it wrote.
#pragma once
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/real_terminal.hpp"
#include "support/work_dir.hpp"

namespace testing_support {

struct Ran {
  int code = -1;  // the exit status; -1 when it did not exit
  std::string out, err;
};

// Standard output and error go through the files out and err in scratch.
inline Ran run_shell(const std::filesystem::path& dir, const std::string& command,
                     const std::filesystem::path& scratch) {
  const std::string out = (scratch / "out").string(), err = (scratch / "err").string();
  const std::string cmd = "cd '" + dir.string() + "' && " + command + " </dev/null >'" + out + "' 2>'" + err + "'";
  const int status = std::system(cmd.c_str());
  Ran r;
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = read_all(out);
  r.err = read_all(err);
  return r;
}

// The program, started through `as` when given (a command and its options, such as setpriv).
inline Ran run_talven(const std::filesystem::path& dir, const std::string& args, const std::filesystem::path& scratch,
                      const std::string& as = "") {
  return run_shell(dir, as + talven_program() + " " + args, scratch);
}

}  // namespace testing_support
