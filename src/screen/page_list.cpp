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

void PageList::fill_table() {
  entry.shown = copy_(file_.buffer());
  entry.position = file_.position();
}

void PageList::fill_record(const PageEntry& e) {
  const auto& l = file_.layout();
  std::memcpy(file_.buffer() + l.key_offset, e.shown.data(),
              std::min<size_t>(size_t(l.key_width), e.shown.size()));
}

bool PageList::get_record() {
  const int row = w_.bar();
  if (row < 1 || row > int(table.size())) return false;
  entry = table[size_t(row - 1)];
  fill_record(entry);
  return file_.get(entry.position);
}

void PageList::first_page() {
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
}

void PageList::last_page() {
  platform::KeyedFile::ReadBatch batch(file_);
  const int bar = w_.bar();
  table.clear();
  file_.clear_high();
  entry.position = std::numeric_limits<long>::max();
  file_.set_key(entry.position);
  for (int i = 0; i < size_; ++i) {
    fill_previous();
    if (!found) break;
  }
  w_.set_bar(bar);
  show_page();
}

void PageList::find_record(long position) {
  platform::KeyedFile::ReadBatch batch(file_);
  wanted = position;
  file_.set_key(wanted);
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
}

void PageList::same_page() {
  platform::KeyedFile::ReadBatch batch(file_);
  if (!table.empty()) entry = table.front();
  fill_record(entry);
  file_.set_key(entry.position);
  table.clear();
  next_page();
}

void PageList::next_page() {
  platform::KeyedFile::ReadBatch batch(file_);
  const size_t at_start = table.size();
  for (int i = 0; i < size_; ++i) {
    fill_next();
    if (!found) {
      if (at_start == 0) {
        last_page();
        return;
      }
      break;
    }
  }
  show_page();
}

void PageList::previous_page() {
  platform::KeyedFile::ReadBatch batch(file_);
  for (int i = 0; i < size_; ++i) {
    fill_previous();
    if (!found) break;
  }
  show_page();
}

void PageList::set_next() {
  if (!table.empty()) entry = table.back();
  fill_record(entry);
  file_.set_key(entry.position);
  file_.next();
}

void PageList::set_previous() {
  if (!table.empty()) entry = table.front();
  fill_record(entry);
  file_.set_key(entry.position);
  file_.previous();
}

void PageList::fill_next() {
  found = false;
  if (file_.eof()) return;
  if (!file_.next()) return;  // gone meanwhile: a miss
  found = true;
  fill_table();
  table.push_back(entry);
  if (int(table.size()) > size_) table.pop_front();
}

void PageList::fill_previous() {
  found = false;
  if (file_.bof()) return;
  if (!file_.previous()) return;
  found = true;
  fill_table();
  table.push_front(entry);
  if (int(table.size()) > size_) table.pop_back();
}

void PageList::show_page() {
  int bar = w_.bar();
  for (size_t i = 0; i < table.size(); ++i) {
    show_(int(i) + 1, &table[i]);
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
  show_(n > 0 ? size_ : 1, n > 0 ? &table.back() : &table.front());
}

}  // namespace scr

namespace scr {

bool PageList::page_key(platform::Key k) {
  platform::KeyedFile::ReadBatch batch(file_);
  using platform::Key;
  switch (k) {
    case Key::Down:
      set_next();
      fill_next();
      if (found) scroll(1);
      return true;
    case Key::PgDn:
      set_next();
      next_page();
      return true;
    case Key::CtrlPgDn:
      last_page();
      w_.set_bar(int(table.size()));
      return true;
    case Key::Up:
      set_previous();
      fill_previous();
      if (found) scroll(-1);
      return true;
    case Key::PgUp:
      set_previous();
      previous_page();
      return true;
    case Key::CtrlPgUp:
      first_page();
      w_.set_bar(1);
      return true;
    default:
      return false;
  }
}

void PageList::same_page_keep_bar() {
  const int noted = w_.bar();
  same_page();
  w_.set_bar(std::min<int>(noted, std::max<int>(1, int(table.size()))));
}

}  // namespace scr
