// Keys by name, and the decoder that turns the bytes a terminal sends into keys.
#pragma once
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

enum class Key : uint8_t {
  None,       // no key yet (the "last key" before any input)
  Char,       // a printable character; KeyPress::ch holds its code page 437 byte
  Unmapped,   // a typed character that code page 437 lacks (the caller beeps)
  Esc, Enter, Backspace, Tab, ShiftTab, Home, End, Up, Down, Left, Right, PgUp, PgDn, Ins, Del,
  CtrlEsc, CtrlEnter, CtrlPgUp, CtrlPgDn, CtrlQ, CtrlC,
  F1, F2, F3, F4, F5, F6, F7, F8, F11, F12,
  Resize,     // the terminal changed size
  Other,      // any other key or sequence
};

struct KeyPress {
  Key key = Key::None;
  uint8_t ch = 0;  // code page 437 byte, for Key::Char
  bool operator==(const KeyPress&) const = default;
};

// The name of a key, for test messages and the README ("Ctrl+Enter", "'A'").
std::string key_name(const KeyPress& k);

inline KeyPress key(Key k) { return KeyPress{k, 0}; }
inline KeyPress chr(char c) { return KeyPress{Key::Char, static_cast<uint8_t>(c)}; }

// Keys that stand in for Ctrl+Enter and Ctrl+Esc on terminals that cannot send them.
// F10 is the commit key, F9 the abort key; a plain line feed (Ctrl+J) also commits.
constexpr const char* kCommitFallback = "F10";
constexpr const char* kAbortFallback = "F9";

// Turns terminal input bytes into keys. Time is given by the caller in milliseconds, so the
// decision whether an Esc byte is a key of its own or the start of a sequence is made without
// sleeping: a lone Esc becomes the Esc key once kEscDelayMs have passed with no byte after it.
//
// Understands the legacy xterm/VT sequences (CSI and SS3, with modifiers), xterm's
// modifyOtherKeys (CSI 27;mod;code ~), the kitty keyboard protocol (CSI code;mod u) and UTF-8.
class KeyDecoder {
 public:
  static constexpr int64_t kEscDelayMs = 25;

  // Adds bytes that arrived at time now_ms.
  void feed(std::string_view bytes, int64_t now_ms);

  // The next complete key, if any is decided at time now_ms.
  std::optional<KeyPress> next(int64_t now_ms);

  // The time at which a pending lone Esc will be decided, or -1 when none is pending.
  int64_t deadline() const;

  // Drops the bytes fed and not yet taken as keys.
  void clear() {
    buf_.clear();
    esc_time_ = -1;
  }

  // Registers a sequence (as terminfo gives it) for a key; used for kPRV5/kNXT5 and the like.
  void define(std::string_view sequence, KeyPress k);

 private:
  std::string buf_;
  int64_t esc_time_ = -1;
  std::deque<std::pair<std::string, KeyPress>> defined_;
};

}  // namespace platform
