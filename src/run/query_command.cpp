// Running a query's command: the command line formed from the QUERY buffer, and the command run
// with its listing going into the output file and its messages into the .LOG file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "data/files.hpp"
#include "platform/command.hpp"
#include "platform/screen.hpp"
#include "platform/system.hpp"
#include "report/file_names.hpp"
#include "report/textfile.hpp"
#include "run/run.hpp"
#include "shell/globals.hpp"

namespace talven {

namespace {

// A file descriptor, closed when it goes out of scope.
struct OwnedFd {
  int fd = -1;
  OwnedFd() = default;
  explicit OwnedFd(int f) : fd(f) {}
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
};

void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string form_command_line() {
  const data::QueRecord& q = data::QUE();
  set_text(OUTPUT_FILE, report::output_file_name_of_buffer());
  // The four parameter lines at their full width: a word broken at the end of a line goes on
  // with the first character of the next.
  std::string joined;
  joined.append(q.QUERYLIN1, 60).append(q.QUERYLIN2, 60).append(q.QUERYLIN3, 60).append(q.QUERYLIN4, 60);
  const std::string command(trim_right(joined));
  set_text(COMMAND_LINE, command + " > " + std::string(trim_right(text_of(OUTPUT_FILE))));
  return command;
}

std::string run_query_command(const std::string& command, const CommandView& view) {
  const std::string output(trim_right(text_of(OUTPUT_FILE)));
  const std::string log_name = report::log_file_name_of_buffer();
  OwnedFd out(platform::replace_file(output, O_RDWR));
  if (out.fd < 0)
    return "Cannot Create " + output + " - Error: " + report::status_from_errno(errno).text + "; the query was not run";

  OwnedFd log;
  bool logged = false;
  std::string partial;  // a message line not ended yet
  const auto started = std::chrono::steady_clock::now();
  platform::CaptureWatch watch;
  watch.tick = [&](long long bytes, long long lines) {
    const auto elapsed = std::chrono::steady_clock::now() - started;
    if (view.progress)
      view.progress(bytes, lines, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  };
  watch.error_output = [&](std::string_view text) {
    if (!logged) {
      logged = true;
      log.fd = platform::replace_file(log_name, O_WRONLY);
    }
    if (log.fd >= 0) write_all(log.fd, text);
    partial.append(text);
    for (size_t end; (end = partial.find('\n')) != std::string::npos; partial.erase(0, end + 1))
      if (view.message) view.message(std::string_view(partial).substr(0, end));
  };
  const int rc = platform::run_captured(command, out.fd, watch);
  if (!partial.empty() && view.message) view.message(partial);
  if (!logged) (void)::unlink(log_name.c_str());  // this run said nothing: no old messages stay
  // A command that could not be started wrote no listing: no report is built from it.
  if (rc < 0 && !platform::Screen::get().quitting())
    return "Cannot Run the query's command (see " + log_name + "); the query was not run";
  return "";
}

}  // namespace talven
