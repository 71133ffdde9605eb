/*
 * Maps an error number to its fixed upper-case message through one switch and keeps no state. The
 * result points to a string literal, so a caller may hold on to it and must not free it.
 */
#include "platform/keyed_error.hpp"

namespace platform {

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
    // A number outside the list, a negative one included, gets this text, so the result is never
    // null; the empty text belongs to kNoError.
    default: return "DISK ERROR";
  }
}

}  // namespace platform
