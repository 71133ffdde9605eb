/*
 * Turns error codes into fixed texts, except for kNewerVersion, whose text is kept per thread:
 * note_newer_version writes it and error_text hands out a pointer into it.
 */
#include "store/keyed_error.hpp"

namespace platform {
namespace {

// What code 48 reads as until this thread has noted a refusal.
thread_local std::string g_newer = "FILE OF A NEWER VERSION";

}  // namespace

void note_newer_version(const std::string& file, long long version, int known) {
  g_newer = file + " IS OF VERSION " + std::to_string(version) + "; THIS PROGRAM READS UP TO VERSION " +
            std::to_string(known);
}

const char* error_text(int code) {
  switch (code) {
    case kNoError: return "";
    case kFileNotFound: return "FILE NOT FOUND";
    case kAccessDenied: return "ACCESS DENIED";
    case kInsufficientMemory: return "INSUFFICIENT MEMORY";
    case kSharingViolation: return "SHARING VIOLATION";
    case kRecordNotAvailable: return "RECORD NOT AVAILABLE";
    case kRecordNotFound: return "RECORD NOT FOUND";
    case kNotADataFile: return "NOT A DATA FILE";
    case kFileNotOpen: return "FILE NOT OPEN";
    case kDiskFull: return "DISK FULL";
    case kDuplicateKey: return "CREATES DUPLICATE KEY";
    case kRecordHeld: return "RECORD IS ALREADY HELD";
    case kNetworkError: return "NETWORK ERROR";
    case kKeysMustBeRebuilt: return "KEY FILE MUST BE REBUILT";
    case kInvalidRecordDeclaration: return "INVALID RECORD DECLARATION";
    case kFileAlreadyOpen: return "FILE ALREADY OPEN";
    case kDataFileDamaged: return "DATA FILE DAMAGED";
    case kMemoFileNotFound: return "MEMO FILE NOT FOUND";
    case kFileExists: return "FILE EXISTS";
    // Points into this thread's string, valid only until its next note or the thread's end, so
    // copy it at once, as KeyedFile::fail does.
    case kNewerVersion: return g_newer.c_str();
    // kDiskError has no case of its own and lands here with the unknown codes.
    default: return "DISK ERROR";
  }
}

}  // namespace platform
