// RECORD [args...]: appends to the file named by $RECORD_FILE one line "argc=<n>", one line
// "[<arg>]" per argument, and "SERVER_VOLUME_PREFIX=<value>" (or "SERVER_VOLUME_PREFIX unset").
// Exits with the status in $RECORD_EXIT (default 0).
#include <cstdlib>
#include <fstream>

int main(int argc, char** argv) {
  const char* file = std::getenv("RECORD_FILE");
  if (!file) return 99;
  std::ofstream out(file, std::ios::app | std::ios::binary);
  out << "argc=" << argc - 1 << "\n";
  for (int i = 1; i < argc; ++i) out << "[" << argv[i] << "]\n";
  const char* prefix = std::getenv("SERVER_VOLUME_PREFIX");
  if (prefix)
    out << "SERVER_VOLUME_PREFIX=" << prefix << "\n";
  else
    out << "SERVER_VOLUME_PREFIX unset\n";
  const char* rc = std::getenv("RECORD_EXIT");
  return rc ? std::atoi(rc) : 0;
}
