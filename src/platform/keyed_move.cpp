#include "platform/keyed_move.hpp"

#include "platform/keyed_error.hpp"

namespace platform {

int check_target(KeyedStore& to) {
  int rc = to.attach();
  if (rc == kFileNotFound) return kNoError;
  if (rc != kNoError) return rc;
  int64_t n = 0;
  rc = to.count(&n);
  to.detach();
  if (rc != kNoError) return rc;
  return n > 0 ? kFileExists : kNoError;
}

int move_file(KeyedStore& from, KeyedStore& to, int64_t* moved) {
  *moved = -1;
  int rc = from.attach();
  if (rc == kFileNotFound) return kNoError;
  if (rc != kNoError) return rc;
  // On every way out the source's exclusive mark goes (a move that failed leaves the files as
  // they were, open to the stations again), then both are detached.
  struct Detach {
    KeyedStore& a;
    KeyedStore& b;
    ~Detach() {
      if (a.attached() && a.begin(Txn::Write) == kNoError) {
        if (a.drop_own_marks(false) == kNoError)
          a.commit();
        else
          a.rollback();
      }
      a.detach();
      b.detach();
    }
  } detach{from, to};

  // The source opened exclusively for the move: no station writes it meanwhile.
  if ((rc = from.begin(Txn::Exclusive)) != kNoError) return rc;
  holds::Mark mark;
  bool marked = false;
  rc = from.read_mark(0, &mark, &marked);
  if (rc == kNoError && marked && !from.owner_dead(mark)) rc = kSharingViolation;
  if (rc == kNoError) rc = from.set_mark(0);
  if (rc == kNoError) rc = from.commit();
  if (rc != kNoError) {
    from.rollback();
    return rc;
  }

  rc = to.attach();
  bool made = false;
  if (rc == kFileNotFound) {
    if ((rc = to.create()) != kNoError) return rc;
    made = true;
    rc = to.attach();
  }
  if (rc != kNoError) return rc;
  int64_t there = 0;
  if ((rc = to.count(&there)) != kNoError) return rc;
  if (there > 0) return kFileExists;

  // Every record at its position, and the highest position given, in one transaction.
  auto failed = [&](int code) {
    to.rollback();
    if (made) to.destroy();
    return code;
  };
  if ((rc = to.begin(Txn::Exclusive)) != kNoError) return failed(rc);
  std::vector<int64_t> positions;
  std::string records;
  int64_t after = 0, copied = 0;
  for (;;) {
    if ((rc = from.scan(after, 5000, &positions, &records)) != kNoError) return failed(rc);
    if (positions.empty()) break;
    if ((rc = to.insert_many(positions, records)) != kNoError) return failed(rc);
    copied += int64_t(positions.size());
    after = positions.back();
  }
  int64_t highest = 0;
  if ((rc = from.high_water(&highest)) != kNoError) return failed(rc);
  if ((rc = to.raise_high_water(highest)) != kNoError) return failed(rc);
  if ((rc = to.commit()) != kNoError) return failed(rc);
  int64_t total = 0;
  if ((rc = to.count(&total)) != kNoError) return rc;
  if (total != copied) return kDiskError;
  if ((rc = from.destroy()) != kNoError) return rc;
  *moved = copied;
  return kNoError;
}

}  // namespace platform
