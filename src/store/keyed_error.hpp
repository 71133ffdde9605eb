// Error codes of the keyed data files, as KeyedFile::errcode() gives them, and their texts.
#pragma once

#include <string>

namespace platform {

enum FileError : int {
  kNoError = 0,
  kFileNotFound = 2,               // share()/open() of a file that does not exist (or has 0 bytes)
  kAccessDenied = 5,               // the file, its directory or the server refuses this user
  kInsufficientMemory = 8,
  kSharingViolation = 32,          // another station has the file opened exclusively, or the file
                                   // stays locked past the busy limit
  kRecordNotAvailable = 33,        // next()/previous() past an end; put()/remove() with no record
  kRecordNotFound = 35,            // no such record (deleted by another station, never existed)
  kNotADataFile = 36,              // not one of this program's data files; never changed
  kFileNotOpen = 37,
  kDiskFull = 39,
  kDuplicateKey = 40,              // a unique key would be duplicated
  kRecordHeld = 43,                // another station holds the record
  kNetworkError = 59,              // the database server cannot be reached or the connection broke
  kKeysMustBeRebuilt = 46,         // the keys are missing, not ours, or out of date
  kInvalidRecordDeclaration = 47,  // ours, but made for another record layout
  kNewerVersion = 48,              // ours, but of a newer version than this program reads; never
                                   // changed (the text names the file and both versions)
  kFileAlreadyOpen = 52,
  kDataFileDamaged = 57,
  kMemoFileNotFound = 73,          // never arises: the files have no memo part
  kFileExists = 80,                // a move would write over a file that holds records
  kDiskError = 90,                 // any other input/output failure
};

// The text of an error code ("" for 0, "DISK ERROR" for a code not listed above). For 48, the
// refusal this thread noted last (note_newer_version).
const char* error_text(int code);

// Notes the refusal of a file of a newer version, for this thread's next texts of code 48:
// "QUERY.DAT IS OF VERSION 3; THIS PROGRAM READS UP TO VERSION 2".
void note_newer_version(const std::string& file, long long version, int known);

}  // namespace platform
