// Fresh temporary directories and work in them, shared by the tests and the fuzz targets: a new
// directory under the temporary folder ($TMPDIR, /tmp when it is not set), whole files read
// byte for byte, and a scope that works in a directory and goes back when it ends.
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace testing_support {

// A new, empty directory named prefix + a random part in the temporary folder; an empty path
// when it cannot be made.
inline std::filesystem::path make_temp_dir(const std::string& prefix) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string tmpl = (base / (prefix + "XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) return {};
  return tmpl;
}

// The whole of the file at p, byte for byte ("" when it is no file or cannot be read).
inline std::string read_all(const std::filesystem::path& p) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(p, ec)) return "";
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Works in dir while it lives, then goes back to the directory it was made in.
class InDirectory {
 public:
  explicit InDirectory(const std::filesystem::path& dir) : back_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~InDirectory() {
    std::error_code ec;
    std::filesystem::current_path(back_, ec);
  }
  InDirectory(const InDirectory&) = delete;
  InDirectory& operator=(const InDirectory&) = delete;

 private:
  std::filesystem::path back_;
};

}  // namespace testing_support
