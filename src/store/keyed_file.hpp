// Keyed data files shared between stations.
//
// A KeyedFile is one data file with one key and one record buffer. Several stations (processes,
// possibly on several hosts) use the same file at once. Every operation leaves an error code and
// an error text (errcode(), errtext()) that the caller tests right after it; no failure is
// signalled by an exception. Operations that return bool return errcode() == 0. The codes and
// their texts are platform::FileError (keyed_error.hpp):
//    0 ""                           no error
//    2 "FILE NOT FOUND"             share()/open() of a file that does not exist (or has 0 bytes)
//    5 "ACCESS DENIED"              the file, its directory or the server refuses this user
//    8 "INSUFFICIENT MEMORY"
//   32 "SHARING VIOLATION"          another station has the file opened exclusively, or the file
//                                   stays locked longer than the busy limit
//   33 "RECORD NOT AVAILABLE"       next()/previous() past the end/beginning; put()/remove() with
//                                   no record read
//   35 "RECORD NOT FOUND"           get()/get_key() of a record that does not exist; put() of a
//                                   record deleted meanwhile; get(0)
//   36 "NOT A DATA FILE"            not one of this program's data files; such a file is never
//                                   changed
//   37 "FILE NOT OPEN"              operation on a file that is neither shared nor opened
//   39 "DISK FULL"
//   40 "CREATES DUPLICATE KEY"      add()/put() would duplicate a unique key; build() found two
//                                   records with the same unique key
//   43 "RECORD IS ALREADY HELD"     hold-read, put() or remove() of a record another station holds
//                                   (or whose hold by this station another station took over)
//   46 "KEY FILE MUST BE REBUILT"   share()/open(): the keys are missing, not the ones this program
//                                   builds, or inconsistent with the records (the file stays open)
//   47 "INVALID RECORD DECLARATION" the file is ours but was made for another record layout
//   48 "<FILE> IS OF VERSION n; THIS PROGRAM READS UP TO VERSION m"
//                                   the file was made or changed by a newer release: it is
//                                   refused and never changed
//   52 "FILE ALREADY OPEN"          share()/open()/create() while this object has the file open
//   57 "DATA FILE DAMAGED"          the store is corrupt or its table is not the layout's
//   59 "NETWORK ERROR"              the database server cannot be reached or the connection broke
//                                   (the next operation connects again)
//   73 "MEMO FILE NOT FOUND"        (never arises: the files have no memo part)
//   90 "DISK ERROR"                 any other input/output failure
//
// Where the records are: chosen at share()/open()/create() by TALVEN.INI in the current
// directory (settings.hpp): the SQLite file named by the DOS name in the current directory, or,
// with DATABASE=, a table on that PostgreSQL server (keyed_sqlite.cpp, keyed_postgres.cpp).
// Marks of held records and of an exclusive open are kept in the store, so every station sees
// them; a mark of a station known to have ended counts as none (keyed_holds.hpp).
//
// Versions: every file carries the version of its format. A file of an older version is brought
// to this program's version by share()/open() in one step that is whole or not at all, and the
// older release can go on sharing it (it reads the newer version as its own); a file of a newer
// version is refused with 48. The keys are known to be right at share() without reading the
// records, as long as only this program's writes changed the file since it last checked them; a
// file changed otherwise (another program, an older release) has every key checked once (46 when
// one is wrong).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "store/keyed_error.hpp"
#include "store/keyed_holds.hpp"
#include "store/keyed_layout.hpp"
#include "store/keyed_store.hpp"

namespace platform {

class KeyedFile {
 public:
  // A closed file with the given layout, used by the given station. buffer, when given, is the
  // record buffer's storage (record_size bytes, owned by the caller, outliving this object);
  // otherwise the object owns its buffer. The buffer starts blank.
  explicit KeyedFile(KeyedLayout layout, std::string station = default_station(),
                     char* buffer = nullptr);
  ~KeyedFile();  // close()
  KeyedFile(const KeyedFile&) = delete;
  KeyedFile& operator=(const KeyedFile&) = delete;

  // This process's station identity (holds::this_station()).
  static std::string default_station();

  // The stale-mark limit, in seconds, for all files of the process; 0 = off (the start value).
  // While set, a station that waits on a mark of another station (an exclusive open found by
  // share()/open(), a record hold found by a hold-read) and sees that mark stay unchanged for the
  // whole limit clears it and goes ahead. Off: a mark is never overridden. Either way a mark of a
  // station known to have ended (its process gone on this host, or its server connection gone)
  // counts as none at once. Every wait for a mark ends within a second on a termination signal
  // (43 for a hold, 32 for an exclusive open), writing nothing, and calls platform::before_wait()
  // as it begins; a hold-read's wait shows "WAITING FOR A RECORD HELD BY ANOTHER STATION" on the
  // status line (platform::wait_notice()) while it lasts.
  static void set_stale_mark_limit(int seconds);
  static int stale_mark_limit();

  // The busy limit, in milliseconds (10000 unless set): how long an operation waits while another
  // connection keeps the file locked (another station's write, a backup, a sqlite3 shell) before
  // it fails with 32. A hold-read that waits without limit waits on past it. Every such wait ends
  // within a second on a termination signal.
  static void set_busy_limit_ms(int ms);
  static int busy_limit_ms();

  // ---- Opening and closing ----
  // Opens the file for shared read/write use. Fails with 2 when missing, 36/47 when not ours, 32 when
  // another station has it opened exclusively (waits under the stale-mark limit), 46 when the keys
  // must be rebuilt (then the file stays open, so close() or build() may follow). A file it
  // refuses otherwise is not written (but for clearing a mark left by a station that ended).
  bool share();
  // As share(), and marks the file as opened exclusively by this station: other stations' share()
  // fails with 32 (or waits under the stale-mark limit) and their writes fail with 32 until close().
  bool open();
  // Closes the file, releasing this station's hold and exclusive mark. Closing a closed file is ok.
  bool close();
  // Creates the file empty with its keys, and leaves it closed. The file appears whole or not at
  // all (an SQLite file is built under a name of its own beside the DOS name and moved into place
  // in one step; on the server the tables are made in one transaction), so a failure (39 on a
  // full disk, 5 in a directory that may not be written) leaves nothing and no station ever opens
  // it half made. When a file of ours with this layout already exists
  // (another station created it meanwhile), leaves it as it is; 36 for a foreign file, 47 for ours
  // of another layout. A 0-byte file counts as not there (share() and open() give 2) and is
  // replaced.
  bool create();
  // Rebuilds the key from the records (open or shared file). 40 when a unique key is duplicated.
  bool build();
  bool is_open() const { return store_ && store_->attached(); }

  // ---- Sequential positioning and reading in key order ----
  // No current record: next() returns the first record, previous() the last.
  bool set();
  // At the key value in the buffer: next() returns the first record whose key is not less than it,
  // previous() the last whose key is not greater.
  bool set_key();
  // At (key value in the buffer, position) among records of equal key: next() returns that record or
  // the first after it, previous() that record or the last before it.
  bool set_key(long position);
  // Read the next/previous record in key order into the buffer (33 when there is none). After a read
  // of record R in either direction next() returns the first record after R, previous() the last
  // before it. The sequence is looked up afresh on each read, so other stations' changes are seen.
  bool next();
  bool previous();
  // Moves the sequential position over |count| records without reading: after a read of R, skip(-1)
  // makes next() return R again (previous() the record before R), skip(1) makes previous() return R
  // again. Running over an end stops there.
  bool skip(long count);
  // Whether no record follows / precedes the sequential position, as the file is now. They leave the
  // error state alone unless the look-up itself fails (then they set it and return true).
  bool eof();
  bool bof();

  // ---- Direct reads ----
  // Reads the record whose key equals the key value in the buffer (the first by position among equal
  // keys); 35 when none or when the key value is blank. Does not move the sequential position.
  bool get_key();
  // Reads the record at a position (35 when deleted or never existed). Does not move the sequential
  // position. get(0) only releases this station's hold in the file, sets position() to 0 and fails
  // with 35.
  bool get(long position);
  // Position of the record last read or written; 0 before any (and after get(0)).
  long position() const { return position_; }
  // Whether another record than the one at position() has the key value in the buffer (always false
  // for a key that allows duplicates or a blank key value). Sets the error state.
  bool duplicate();

  // ---- Writing ----
  // Adds the buffer as a new record; position() becomes its position. 40 on a duplicate unique key.
  bool add();
  // Writes the buffer over the record last read (33 when none, 35 when deleted meanwhile, 40 on a
  // duplicate unique key, 43 when another station holds it, or when it is the record this
  // station hold-read and that hold is no longer this station's). Ends this station's hold.
  bool put();
  // Deletes the record last read (33 when none, 35 when already deleted, 43 as for put()). Ends
  // this station's hold.
  bool remove();

  // ---- Holds ----
  // The next read (get by position, get_key, next, previous) also marks the record it reads as held
  // by this station, ending any other hold of this station in the file. If another station holds it,
  // that read waits up to `seconds` (0: no wait; negative: no limit) and then fails with 43, leaving
  // the buffer unchanged. The hold ends with put(), remove(), release(), get(0) and close().
  void hold(int seconds);
  // Removes this station's hold in this file, if any.
  bool release();

  // ---- Record buffer ----
  void clear();       // all blanks
  void clear_low();   // all 0x00, the lowest key value
  void clear_high();  // all 0xFF, the highest key value
  char* buffer() { return buf_; }
  const char* buffer() const { return buf_; }
  int record_size() const { return layout_.record_size; }
  const KeyedLayout& layout() const { return layout_; }
  const std::string& station() const { return station_; }

  // While a ReadBatch lives, the reads of this file see one state of it and share one lock on
  // it, which makes a page of reads several times cheaper; other stations' changes are seen at
  // the next batch. Only reads may be made meanwhile (no hold, add, put, remove, build).
  // Batches nest: the outermost one counts. A closed file makes it do nothing.
  class ReadBatch {
   public:
    explicit ReadBatch(KeyedFile& file);
    ~ReadBatch();
    ReadBatch(const ReadBatch&) = delete;
    ReadBatch& operator=(const ReadBatch&) = delete;

   private:
    KeyedFile& file_;
    bool began_ = false;
  };

  int errcode() const { return errcode_; }
  const std::string& errtext() const { return errtext_; }

 private:
  enum ReadKind { kReadPos, kReadKey, kReadNext, kReadPrev };

  bool ok();
  bool fail(int code);
  bool not_open();
  bool ensure_store();
  bool open_file(bool exclusive);
  bool wait_file_mark(bool exclusive);
  void land_on(const std::string& key, int64_t pos);
  bool sequential(bool forward);
  bool held_read(int kind, long position);
  int find_for_hold(int kind, long position, const std::string& key, char* staged, FoundRow* row);
  int write_guard(int64_t recno);
  int still_held(int64_t recno);
  bool change_current(bool erase);

  KeyedLayout layout_;
  std::string station_;
  std::unique_ptr<char[]> own_buf_;
  char* buf_ = nullptr;
  holds::LockWait wait_;
  std::unique_ptr<KeyedStore> store_;
  int errcode_ = 0;
  std::string errtext_;
  long position_ = 0;
  int hold_wait_ = 0;
  int key_field_ = -1;
  bool hold_armed_ = false;
  // The record this station's last hold-read marked (0: none); a write over it needs the mark
  // still to be this station's (another station may have found it stale and taken it over).
  int64_t held_pos_ = 0;
  // Sequential state: bounds for next() and previous(); on_record_ after a sequential read.
  KeyAnchor next_, prev_;
  bool on_record_ = false;
  // Within a read batch, the records that an end test found next (a run of them in key order,
  // and whether the run reached the end), kept for the reads that follow it, so that a page of
  // tests and reads costs one look-up.
  struct Ahead {
    bool valid = false;
    bool forward = true;
    KeyAnchor from;  // where the run starts: the sequential position it was found from
    int code = 0;
    size_t next = 0;  // the first record of the run not read yet
    bool to_end = false;
    std::vector<FoundRow> rows;
    std::string records;
  };
  bool batch_ = false;
  Ahead ahead_;
  bool look_ahead(bool forward);
  std::string cur_key_;
  int64_t cur_pos_ = 0;
};

}  // namespace platform
