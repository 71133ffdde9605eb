// NDIR: lists the files of host directories in the layout the disk audit report reads.
// Usage and the exact line layout are in NDIR.HLP, which /HELP shows.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/installed_file.hpp"
#include "lister.hpp"
#include "names.hpp"
#include "options.hpp"
#include "output.hpp"

namespace {

constexpr const char* kDefaultPrefix = "ZEL/SYS";

// Copies the file at `path` to standard output. Returns false when it cannot be opened.
bool copy_to_stdout(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ndir::Output out(STDOUT_FILENO);
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.put(std::string_view(buf, static_cast<size_t>(n)));
  }
  close(fd);
  return true;
}

// The help screen: NDIR.HLP of the current directory, else the installation's copy, else a
// short usage text.
void show_help() {
  if (copy_to_stdout("NDIR.HLP")) return;
  std::string installed = tools::installed_file("NDIR.HLP");
  if (!installed.empty() && copy_to_stdout(installed)) return;
  std::fputs(
      "NDIR [path ...] [/SUB] [/FO] [/SIZE op bytes] [/OWNER EQ|NE name]\n"
      "     [/UPDATE BEF|AFT|EQ date] [/SORT NAME|SIZE|DATE|OWNER] [/REV] [/HELP]\n"
      "  op: EQ NE GR GE LT LE; date: mm-dd-yy, mm-dd-yyyy or yyyy-mm-dd\n"
      "(NDIR.HLP, the full help, was not found.)\n",
      stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  ndir::ParseResult parsed = ndir::parse_command_line(args, ndir::path_exists);
  if (!parsed.ok) {
    std::fprintf(stderr, "NDIR: %s\n", parsed.error.c_str());
    return 2;
  }
  ndir::Options& options = parsed.options;
  if (options.help) {
    show_help();
    return 0;
  }
  for (const ndir::OwnerFilter& f : options.owners) {
    if (!ndir::known_owner(f.name)) {
      std::fprintf(stderr, "NDIR: /OWNER: unknown user '%s'\n", ndir::escaped(f.name).c_str());
      return 2;
    }
  }
  std::string error;
  const unsigned threads = ndir::walk_threads(error);
  if (threads == 0) {
    std::fprintf(stderr, "NDIR: %s\n", error.c_str());
    return 2;
  }
  if (options.paths.empty()) options.paths.push_back(".");
  const char* env = std::getenv("SERVER_VOLUME_PREFIX");
  std::string prefix = env && *env ? env : kDefaultPrefix;
  // A tab or carriage return would move the columns of the header as the report reads them.
  for (char& c : prefix)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';

  int status = 0;
  bool listed = false;
  ndir::Output out(STDOUT_FILENO);
  ndir::Lister lister(options, out, prefix, threads);
  for (const std::string& arg : options.paths) {
    ndir::Target target;
    std::string error;
    if (!ndir::resolve_path(arg, target, error)) {
      std::fprintf(stderr, "NDIR: %s\n", error.c_str());
      status = 1;
      continue;
    }
    if (lister.list(target)) listed = true;
    else status = 1;
  }
  if (listed) lister.grand_total();
  if (!out.flush()) {
    std::fprintf(stderr, "NDIR: cannot write the listing: %s\n", std::strerror(out.error()));
    return 1;
  }
  return status;
}
