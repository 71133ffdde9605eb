// The page table of a scrolling list and the routines that rebuild it from a keyed file.
// A list keeps only the rows of its visible page in memory (record position plus the fields
// shown) and rebuilds them by positioning the file on a key value and a record position, so
// every page shows the file as it is now.
#pragma once
#include <deque>
#include <functional>
#include <limits>
#include <string>

#include "screen/window.hpp"
#include "store/keyed_file.hpp"

namespace scr {

struct PageEntry {
  long position = 0;   // record position of the row's record
  std::string shown;   // the fields the row shows, copied from the record (key field first)
};

class PageList {
 public:
  // copy_fields: the bytes of the record that a row shows (the key field first).
  // show_row: draws an entry on a bar row, or blanks the row when entry is null.
  PageList(platform::KeyedFile& file, Window& window, int page_size,
           std::function<std::string(const char* record)> copy_fields,
           std::function<void(int bar_row, const PageEntry* entry)> show_row);

  std::deque<PageEntry> table;  // the page, in key order, at most page_size entries
  PageEntry entry;              // the entry buffer shared by all table operations
  long wanted = 0;              // record position the next page display puts the bar on; 0 none
  bool found = false;           // whether the last one-record read found a record

  // Get record: reads the record of the bar row's entry by its position into the record
  // buffer (the entry's key value is put in the buffer first). False when the bar row shows no
  // entry or the record is gone (deleted by another station).
  bool get_record();
  // First page: the first page_size records in key order, bar on row 1.
  void first_page();
  // Last page: the last page_size records in key order; the bar keeps its row (moved up to
  // the last entry on a shorter page).
  void last_page();
  // Find record: the page that starts at the key value in the record buffer and at record
  // position `position` (the last page when fewer entries follow), with the bar on that record
  // when it is on the page. Position 0: the first record at or after the key value.
  void find_record(long position);
  // Same page: the page read again from its first entry (the next one in key order when that
  // entry is gone); the bar keeps its row.
  void same_page();
  // Next page: up to page_size more entries after the file position; an empty table with no
  // record left shows the last page instead.
  void next_page();
  // Previous page: up to page_size entries before the file position, put in front.
  void previous_page();
  // Set next / Set previous: positions the file on the last (first) entry of the page, so that
  // the next (previous) read returns the record after (before) it.
  void set_next();
  void set_previous();
  // Fill next / Fill previous: reads one record forward (backward) unless the file is at its
  // end (beginning); a hit (found) is added at the end (front) of the table, the entry at the
  // other end dropped beyond page_size.
  void fill_next();
  void fill_previous();
  // Show page: draws the table's entries on their rows and blanks the rows below; the bar goes
  // to the wanted record when it is on the page, and rests on a row that shows an entry;
  // wanted is cleared, and so is the record buffer.
  void show_page();
  // Scrolls the list area by one row (up when n > 0) and shows the freed row.
  void scroll(int n);

  // The list's paging keys, the same on every list: Down on the last row and Up on the first
  // scroll by one entry, PgDn and PgUp show the next and previous page, Ctrl+PgDn the last page
  // with the bar on its last row, Ctrl+PgUp the first page with the bar on row 1. False for
  // any other key.
  bool page_key(platform::Key k);
  // Same page, with the bar back on its row, or up to the last entry when the page got shorter
  // (the bar rests only on rows that show an entry).
  void same_page_keep_bar();

  // A read that fails (the file cannot be reached: NETWORK ERROR, not the end of the file nor a
  // record gone) ends the operation: the page stays as it was shown, and the stop box
  // "Cannot Read <file> - Error: <text>" says why. read_failed(): whether the last operation
  // (a page routine above, or get_record) ended so; unread(): whether the table is empty
  // because its page could not be read (so an empty list is not an empty file).
  bool read_failed() const { return failed_; }
  bool unread() const { return unread_; }

 private:
  void fill_table();
  void fill_record(const PageEntry& e);
  // Runs a page routine; the outermost one restores the page and shows the stop box after a
  // failed read.
  template <class F>
  void guarded(F routine);
  // Notes the failure of the read just made, unless it only found an end or a record gone.
  void note_failure();
  void page_move(platform::Key k);

  int depth_ = 0;
  bool failed_ = false, unread_ = false;
  int failure_ = 0;
  std::string failure_text_;

  platform::KeyedFile& file_;
  Window& w_;
  int size_;
  std::function<std::string(const char*)> copy_;
  std::function<void(int, const PageEntry*)> show_;
};

}  // namespace scr
