/*
 * Shows a keyed file a page at a time: table holds the entries of the page, and reading on from
 * its last or first entry slides it. A move first places the file, then fill_next or fill_previous
 * takes one record at a time into entry and table, and show_page or scroll draws the result. Moves
 * run inside guarded, which brings back the old page when a read failed. found and wanted carry
 * results between these steps, so their order matters.
 */
#include "screen/page_list.hpp"

#include <algorithm>
#include <cstring>

namespace scr {

PageList::PageList(platform::KeyedFile& file, Window& window, int page_size,
                   std::function<std::string(const char*)> copy_fields,
                   std::function<void(int, const PageEntry*)> show_row)
    : file_(file), w_(window), size_(page_size), copy_(std::move(copy_fields)), show_(std::move(show_row)) {
  entry.position = 1;
}

template <class F>
void PageList::guarded(F routine) {
  // Only the outermost call saves and restores: when next_page turns to last_page, the inner
  // routine just runs, and a failure gives one stop box.
  if (depth_ > 0) {
    routine();
    return;
  }
  const std::deque<PageEntry> shown = table;
  const int bar = w_.bar();
  failure_ = 0;
  ++depth_;
  routine();
  --depth_;
  failed_ = failure_ != 0;
  if (!failed_) {
    unread_ = false;
    return;
  }
  // The page as it was shown: a list is never drawn empty because its file could not be read.
  table = shown;
  for (size_t i = 0; i < table.size(); ++i) show_(int(i) + 1, &table[i]);
  for (int r = int(table.size()) + 1; r <= size_; ++r) show_(r, nullptr);
  w_.set_bar(bar);
  w_.set_filled(int(table.size()));
  wanted = 0;
  // Set when the failed read left no earlier page to show, unlike a list that was read and has no
  // records.
  unread_ = table.empty();
  file_.clear();
  stop_box("Cannot Read " + file_.layout().dos_name + " - Error: " + failure_text_);
}

void PageList::note_failure() {
  const int code = file_.errcode();
  // Missing a record is an ordinary outcome, not a failure. Of real failures the first keeps its
  // code and text.
  if (code == platform::kNoError || code == platform::kRecordNotAvailable || code == platform::kRecordNotFound)
    return;
  if (failure_ == 0) {
    failure_ = code;
    failure_text_ = file_.errtext();
  }
}

void PageList::fill_table() {
  entry.shown = copy_(file_.buffer());
  entry.position = file_.position();
}

// The start of shown goes over the key field, so copy_fields has to put the key's characters
// first; the shorter length bounds the copy.
void PageList::fill_record(const PageEntry& e) {
  const auto& l = file_.layout();
  std::memcpy(file_.buffer() + l.key_offset, e.shown.data(),
              std::min<size_t>(size_t(l.key_width), e.shown.size()));
}

bool PageList::get_record() {
  failed_ = false;
  const int row = w_.bar();
  if (row < 1 || row > int(table.size())) return false;
  entry = table[size_t(row - 1)];
  fill_record(entry);
  bool got = false;
  guarded([&] {
    got = file_.get(entry.position);
    if (!got) note_failure();
  });
  return got;
}

void PageList::first_page() {
  guarded([&] {
  platform::KeyedFile::ReadBatch batch(file_);
  table.clear();
  file_.clear_low();
  entry.position = 0;
  file_.set();
  for (int i = 0; i < size_; ++i) {
    fill_next();
    if (!found) break;
  }
  w_.set_bar(1);
  show_page();
  });
}

void PageList::last_page() {
  guarded([&] {
  platform::KeyedFile::ReadBatch batch(file_);
  const int bar = w_.bar();
  table.clear();
  file_.clear_high();
  // The largest position places the file behind its records, so the first step back gives the last
  // one.
  entry.position = std::numeric_limits<long>::max();
  file_.set_key(entry.position);
  for (int i = 0; i < size_; ++i) {
    fill_previous();
    if (!found) break;
  }
  w_.set_bar(bar);
  show_page();
  });
}

void PageList::find_record(long position) {
  guarded([&] {
  platform::KeyedFile::ReadBatch batch(file_);
  wanted = position;
  file_.set_key(wanted);
  // With position 0 the next record is read to learn its position, which puts the bar on it;
  // skip(-1) then steps back so that next_page reads it again.
  if (wanted == 0) {
    if (file_.next()) {
      wanted = file_.position();
      file_.skip(-1);
    } else {
      file_.set_key(0);
    }
  }
  table.clear();
  next_page();
  });
}

void PageList::same_page() {
  guarded([&] {
  platform::KeyedFile::ReadBatch batch(file_);
  if (!table.empty()) entry = table.front();
  fill_record(entry);
  file_.set_key(entry.position);
  table.clear();
  next_page();
  });
}

void PageList::next_page() {
  guarded([&] {
  platform::KeyedFile::ReadBatch batch(file_);
  const size_t at_start = table.size();
  for (int i = 0; i < size_; ++i) {
    fill_next();
    if (!found) {
      // A page begun empty that runs out is filled from the end instead: with 10 rows and 3
      // records left, last_page shows the last 10.
      if (at_start == 0) {
        last_page();
        return;
      }
      break;
    }
  }
  show_page();
  });
}

void PageList::previous_page() {
  guarded([&] {
  platform::KeyedFile::ReadBatch batch(file_);
  for (int i = 0; i < size_; ++i) {
    fill_previous();
    if (!found) break;
  }
  show_page();
  });
}

// After set_key the next read gives the last entry itself, so it is read here once and fill_next
// goes on behind it.
void PageList::set_next() {
  guarded([&] {
  if (!table.empty()) entry = table.back();
  fill_record(entry);
  file_.set_key(entry.position);
  if (!file_.next()) note_failure();
  });
}

void PageList::set_previous() {
  guarded([&] {
  if (!table.empty()) entry = table.front();
  fill_record(entry);
  file_.set_key(entry.position);
  if (!file_.previous()) note_failure();
  });
}

void PageList::fill_next() {
  found = false;
  if (file_.eof()) {  // the end, or a failed look at it
    note_failure();
    return;
  }
  if (!file_.next()) {  // gone meanwhile: a miss
    note_failure();
    return;
  }
  found = true;
  fill_table();
  table.push_back(entry);
  // The table slides: with 10 rows, an eleventh entry pushes out the first.
  if (int(table.size()) > size_) table.pop_front();
}

void PageList::fill_previous() {
  found = false;
  if (file_.bof()) {
    note_failure();
    return;
  }
  if (!file_.previous()) {
    note_failure();
    return;
  }
  found = true;
  fill_table();
  table.push_front(entry);
  if (int(table.size()) > size_) table.pop_back();
}

void PageList::show_page() {
  int bar = w_.bar();
  for (size_t i = 0; i < table.size(); ++i) {
    show_(int(i) + 1, &table[i]);
    // The record find_record asked for overrides the bar's old row, for this one page.
    if (table[i].position == wanted) bar = int(i) + 1;
  }
  for (int r = int(table.size()) + 1; r <= size_; ++r) show_(r, nullptr);
  // The bar rests only on rows that show an entry: on a shorter page it moves up to the last.
  if (!table.empty() && bar > int(table.size())) bar = int(table.size());
  w_.set_bar(bar);
  w_.set_filled(int(table.size()));
  wanted = 0;
  file_.clear();
}

void PageList::scroll(int n) {
  auto& s = platform::Screen::get();
  s.scroll(w_.selector_row(1), w_.selector_col(), size_, w_.selector_width(), n);
  // Only the row that came into view is drawn, from the end of the table that fill_next or
  // fill_previous has just extended.
  show_(n > 0 ? size_ : 1, n > 0 ? &table.back() : &table.front());
}

}  // namespace scr

namespace scr {

bool PageList::page_key(platform::Key k) {
  using platform::Key;
  if (k != Key::Down && k != Key::PgDn && k != Key::CtrlPgDn && k != Key::Up && k != Key::PgUp &&
      k != Key::CtrlPgUp)
    return false;
  guarded([&] { page_move(k); });
  return true;
}

void PageList::page_move(platform::Key k) {
  platform::KeyedFile::ReadBatch batch(file_);
  using platform::Key;
  switch (k) {
    case Key::Down:
      set_next();
      fill_next();
      if (found) scroll(1);
      return;
    case Key::PgDn:
      set_next();
      next_page();
      return;
    case Key::CtrlPgDn:
      last_page();
      w_.set_bar(int(table.size()));
      return;
    case Key::Up:
      set_previous();
      fill_previous();
      if (found) scroll(-1);
      return;
    case Key::PgUp:
      set_previous();
      previous_page();
      return;
    case Key::CtrlPgUp:
      first_page();
      w_.set_bar(1);
      return;
    default:
      return;
  }
}

void PageList::same_page_keep_bar() {
  const int noted = w_.bar();
  same_page();
  // With the bar noted on 9 and 4 entries now, it goes to 4; with none, to 1.
  w_.set_bar(std::min<int>(noted, std::max<int>(1, int(table.size()))));
}

}  // namespace scr
