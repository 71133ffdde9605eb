// The run's summary, whatever the listing holds: two runs' listings (the input's lines, cut in
// two at its first line holding only "~"), each collected line by line, then what changed
// between them.
//
// Checked: no crash, hang or undefined behaviour; every line is counted; the owners' totals
// add up to the run's files and bytes, each owner once, largest first; every big file is above
// the limit, its directory and name are exact text, and its owner is an owner of the run; a file named more often than before is new,
// less often gone, that many times, and a grown file is bigger than before; new ones first, then
// grown, then gone; the owners' changes are the differences of their totals.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common.hpp"
#include "data/history.hpp"

namespace {

using FileKey = std::pair<std::string, std::string>;

data::HistoryRun collect(std::string_view prefix, std::string_view listing) {
  data::RunSummary summary{std::string(prefix)};
  long long lines = 0;
  while (!listing.empty()) {
    const size_t eol = listing.find('\n');
    summary.add_line(listing.substr(0, eol));
    ++lines;
    listing.remove_prefix(eol == std::string_view::npos ? listing.size() : eol + 1);
  }
  data::HistoryRun run = summary.take();
  if (run.line_count != lines) fuzz::fail("lines counted " + std::to_string(run.line_count) + " of " + std::to_string(lines));
  if (run.unusual_count != 0) fuzz::fail("unusual lines counted without the report's verdict");
  // A summary taken is started afresh.
  if (summary.take().line_count != 0) fuzz::fail("a summary taken keeps its lines");
  return run;
}

void check_run(const data::HistoryRun& run) {
  long long files = 0, bytes = 0;  // bytes: added up as the summary does, held at the largest
  std::set<std::string> names;
  for (size_t i = 0; i < run.owners.size(); ++i) {
    const data::OwnerTotal& o = run.owners[i];
    if (o.owner.empty() || o.files <= 0 || o.bytes < 0) fuzz::fail("an owner without files: " + o.owner);
    if (!names.insert(o.owner).second) fuzz::fail("an owner twice: " + o.owner);
    if (i > 0) {
      const data::OwnerTotal& p = run.owners[i - 1];
      if (p.bytes < o.bytes || (p.bytes == o.bytes && p.owner > o.owner)) fuzz::fail("owners out of order");
    }
    files += o.files;
    if (__builtin_add_overflow(bytes, o.bytes, &bytes)) bytes = LLONG_MAX;
  }
  if (files != run.file_count || bytes != run.total_bytes) fuzz::fail("the owners' totals do not add up to the run's");
  if (run.file_count > run.line_count) fuzz::fail("more files than lines");
  std::vector<data::BigFile> big;
  if (data::all_big_files(run, &big) != 0) fuzz::fail("the big files cannot be read");
  if (static_cast<long long>(big.size()) > run.file_count) fuzz::fail("more big files than files");
  for (const data::BigFile& f : big) {
    if (f.size <= data::kBigFileSize) fuzz::fail("a big file of " + std::to_string(f.size));
    if (f.name.empty()) fuzz::fail("a big file without a name");
    // Exact names are exact text: no control character, valid UTF-8 (exact_text keeps them).
    if (data::exact_text(f.name) != f.name || data::exact_text(f.directory) != f.directory)
      fuzz::fail("a name that is no exact text: " + f.directory + "/" + f.name);
    if (names.count(f.owner) == 0) fuzz::fail("a big file's owner is no owner of the run: " + f.owner);
  }
}

std::map<FileKey, std::vector<long long>> sizes(const data::HistoryRun* run) {
  std::map<FileKey, std::vector<long long>> out;
  if (run)
    data::for_each_big_file(*run, [&out](const data::BigFile& f, int64_t) {
      out[{f.directory, f.name}].push_back(f.size);
      return 0;
    });
  return out;
}

void check_changes(const data::HistoryRun* before, const data::HistoryRun& run) {
  // A file named more often in run than in before is new that many times; less often, gone.
  const auto was = sizes(before), now = sizes(&run);
  auto times = [](const std::map<FileKey, std::vector<long long>>& m, const FileKey& k) {
    const auto it = m.find(k);
    return it == m.end() ? size_t(0) : it->second.size();
  };
  std::map<FileKey, long long> news, gones;
  int last_kind = 0;
  for (const data::BigFileChange& c : data::big_file_changes(before, run)) {
    const int kind = int(c.kind);
    if (kind < last_kind) fuzz::fail("changes out of order");
    last_kind = kind;
    const FileKey key{c.file.directory, c.file.name};
    const size_t in_before = times(was, key), in_run = times(now, key);
    switch (c.kind) {
      case data::BigFileChange::Kind::New:
        ++news[key];
        if (in_run == 0 || c.before != 0 || c.change != c.file.size) fuzz::fail("a new file that is not new");
        break;
      case data::BigFileChange::Kind::Grown:
        if (in_before == 0 || in_run == 0 || c.change <= 0 || c.file.size - c.before != c.change)
          fuzz::fail("a grown file that did not grow");
        break;
      case data::BigFileChange::Kind::Gone:
        ++gones[key];
        if (in_before == 0 || c.change != -c.before) fuzz::fail("a gone file that is still there");
        break;
    }
  }
  for (const auto& [key, list] : now)
    if (news[key] != std::max<long long>(0, static_cast<long long>(list.size()) - static_cast<long long>(times(was, key))))
      fuzz::fail("new " + std::to_string(news[key]) + " times: " + key.first + "/" + key.second);
  for (const auto& [key, list] : was)
    if (gones[key] != std::max<long long>(0, static_cast<long long>(list.size()) - static_cast<long long>(times(now, key))))
      fuzz::fail("gone " + std::to_string(gones[key]) + " times: " + key.first + "/" + key.second);
  std::map<std::string, const data::OwnerTotal*> old;
  if (before)
    for (const data::OwnerTotal& o : before->owners) old[o.owner] = &o;
  long long bytes = 0;
  for (const data::OwnerChange& c : data::owner_changes(before, run)) {
    const auto it = old.find(c.total.owner);
    const long long was_bytes = it == old.end() ? 0 : it->second->bytes;
    const long long was_files = it == old.end() ? 0 : it->second->files;
    if (c.bytes_change != c.total.bytes - was_bytes || c.files_change != c.total.files - was_files)
      fuzz::fail("an owner's change is not the difference of the totals: " + c.total.owner);
    if (c.is_new != (it == old.end())) fuzz::fail("an owner new or not by mistake: " + c.total.owner);
    bytes += c.total.bytes;
  }
  if (bytes != run.total_bytes) fuzz::fail("the owners' changes leave out bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the server/volume prefix the directory headers begin with.
  static const std::string_view kPrefixes[] = {"ZEL/SYS", "", "A", "A-VERY-LONG-SERVER/VOLUME-NAME"};
  const std::string_view prefix = kPrefixes[data[0] % 4];
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string_view first = bytes, second;
  if (const size_t cut = bytes.find("\n~\n"); cut != std::string_view::npos) {
    first = bytes.substr(0, cut + 1);
    second = bytes.substr(cut + 3);
  }
  const data::HistoryRun a = collect(prefix, first);
  const data::HistoryRun b = collect(prefix, second);
  check_run(a);
  check_run(b);
  check_changes(nullptr, a);
  check_changes(&a, b);
  return 0;
}
