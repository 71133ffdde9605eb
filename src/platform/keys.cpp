/*
 * Turns raw terminal bytes into key presses. Bytes gather in one buffer through feed(), and next()
 * decides one key at a time from its front, removing just the bytes that key used, so a caller
 * repeats next() until it returns nothing. Plain bytes and UTF-8 are settled in next() itself;
 * escape sequences are tried against the registered ones, then split into parameters and mapped by
 * the helpers. Incomplete input waits until kEscDelayMs have passed since the last feed, which
 * deadline() reports for input that starts with Esc.
 */
#include "platform/keys.hpp"

#include <algorithm>
#include <vector>

#include "platform/cp437.hpp"

namespace platform {
namespace {

// Larger than every number a key sequence carries (Unicode code points, modifiers, key codes).
constexpr int kParamLimit = 10'000'000;

// The modifier arrives as one plus a bit set: 5 gives bits 4, Ctrl alone, and 6 gives bits 5,
// Shift with Ctrl. A modifier of 0 or less counts as none.
KeyPress from_code(int code, int mod) {
  const int bits = mod > 0 ? mod - 1 : 0;
  const bool shift = bits & 1, ctrl = bits & 4;
  switch (code) {
    case 13: case 57414: return key(ctrl ? Key::CtrlEnter : Key::Enter);
    case 27: return key(ctrl ? Key::CtrlEsc : Key::Esc);
    case 9: return key(shift ? Key::ShiftTab : Key::Tab);
    case 8: case 127: return key(Key::Backspace);
    default: break;
  }
  // Ctrl is settled before the printable range below, so an unlisted combination becomes Other and
  // is never entered as a plain letter.
  if (ctrl) {
    if (code == 'q' || code == 'Q') return key(Key::CtrlQ);
    if (code == 'c' || code == 'C') return key(Key::CtrlC);
    if (code == 'j' || code == 'J') return key(Key::CtrlEnter);  // Ctrl+J, the commit fallback
    return key(Key::Other);
  }
  // Only a to z are raised here: code 97 with Shift becomes 65, 'A'. Other shifted characters keep
  // the code they came with.
  if (shift && code >= 'a' && code <= 'z') code -= 'a' - 'A';
  // Codes from 57344 up give Other, not Unmapped, so they are not taken for a typed character.
  if (code >= 32 && code != 127 && code < 57344) {
    auto b = unicode_to_cp437(char32_t(code));
    return b ? KeyPress{Key::Char, *b} : key(Key::Unmapped);
  }
  return key(Key::Other);
}

KeyPress function_key(int n) {
  switch (n) {
    case 1: return key(Key::F1);
    case 2: return key(Key::F2);
    case 3: return key(Key::F3);
    case 4: return key(Key::F4);
    case 5: return key(Key::F5);
    case 6: return key(Key::F6);
    case 7: return key(Key::F7);
    case 8: return key(Key::F8);
    case 9: return key(Key::CtrlEsc);    // the abort fallback
    case 10: return key(Key::CtrlEnter); // the commit fallback
    case 11: return key(Key::F11);
    case 12: return key(Key::F12);
    default: return key(Key::Other);
  }
}

KeyPress from_csi(char prefix, const std::vector<int>& p, char final) {
  // A parameter left empty is stored as -1 and takes the default just like one that is absent; an
  // explicit 0 stays 0.
  auto param = [&](size_t i, int dflt) { return i < p.size() && p[i] >= 0 ? p[i] : dflt; };
  if (prefix != 0) return key(Key::Other);  // mouse reports, replies to queries
  const int mod = param(1, 1);
  switch (final) {
    case 'A': return key(Key::Up);
    case 'B': return key(Key::Down);
    case 'C': return key(Key::Right);
    case 'D': return key(Key::Left);
    case 'H': return key(Key::Home);
    case 'F': return key(Key::End);
    case 'Z': return key(Key::ShiftTab);
    case 'P': return function_key(1);
    case 'Q': return function_key(2);
    case 'R': return function_key(3);
    case 'S': return function_key(4);
    // Here the code comes first and the modifier second: 13;5 is Ctrl+Enter.
    case 'u': return from_code(param(0, 0), mod);
    case '~': break;
    default: return key(Key::Other);
  }
  const int ctrl = (mod - 1) & 4;
  switch (param(0, 0)) {
    case 1: case 7: return key(Key::Home);
    case 2: return key(Key::Ins);
    case 3: return key(Key::Del);
    case 4: case 8: return key(Key::End);
    case 5: return key(ctrl ? Key::CtrlPgUp : Key::PgUp);
    case 6: return key(ctrl ? Key::CtrlPgDn : Key::PgDn);
    // The numbering has gaps at 16 and 22, hence three offsets: 15 - 10 is F5, 17 - 11 is F6, 21 -
    // 11 is F10 and 23 - 12 is F11.
    case 11: case 12: case 13: case 14: case 15: return function_key(param(0, 0) - 10);
    case 17: case 18: case 19: case 20: case 21: return function_key(param(0, 0) - 11);
    case 23: case 24: return function_key(param(0, 0) - 12);
    // The code stands third here: 27;5;13 reaches from_code as code 13 with modifier 5,
    // Ctrl+Enter. A missing code becomes 0 and ends as Other.
    case 27: return from_code(param(2, 0), mod);  // xterm modifyOtherKeys
    default: return key(Key::Other);
  }
}

KeyPress from_ss3(char c) {
  switch (c) {
    case 'A': return key(Key::Up);
    case 'B': return key(Key::Down);
    case 'C': return key(Key::Right);
    case 'D': return key(Key::Left);
    case 'H': return key(Key::Home);
    case 'F': return key(Key::End);
    case 'M': return key(Key::Enter);  // keypad Enter
    case 'P': return function_key(1);
    case 'Q': return function_key(2);
    case 'R': return function_key(3);
    case 'S': return function_key(4);
    default: return key(Key::Other);
  }
}

}  // namespace

std::string key_name(const KeyPress& k) {
  // Indexed by the numeric value of Key, so the order must match the enum exactly; a key added
  // there needs its name at the same place here.
  static const char* names[] = {
      "None", "Char", "Unmapped", "Esc", "Enter", "Backspace", "Tab", "Shift+Tab", "Home", "End",
      "Up", "Down", "Left", "Right", "PgUp", "PgDn", "Ins", "Del", "Ctrl+Esc", "Ctrl+Enter",
      "Ctrl+PgUp", "Ctrl+PgDn", "Ctrl+Q", "Ctrl+C", "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F11",
      "F12", "Resize", "Other"};
  if (k.key == Key::Char) return "'" + cp437_to_utf8(std::string(1, char(k.ch))) + "'";
  return names[static_cast<int>(k.key)];
}

void KeyDecoder::feed(std::string_view bytes, int64_t now_ms) {
  // An empty read must not restart the delay, or repeated empty reads would keep a lone Esc
  // pending.
  if (bytes.empty()) return;
  buf_.append(bytes);
  esc_time_ = now_ms;
}

void KeyDecoder::define(std::string_view sequence, KeyPress k) {
  // A bare Esc is refused because it would match the start of every sequence and leave none for
  // the parser.
  if (sequence.size() < 2 || sequence[0] != '\x1b') return;
  // Put at the front, so a later definition of the same sequence wins over an earlier one.
  defined_.emplace_front(std::string(sequence), k);
}

int64_t KeyDecoder::deadline() const {
  if (buf_.empty() || buf_[0] != '\x1b') return -1;
  return esc_time_ + kEscDelayMs;
}

std::optional<KeyPress> KeyDecoder::next(int64_t now_ms) {
  if (buf_.empty()) return std::nullopt;
  // Measured from the last bytes fed, not the first: a sequence arriving in pieces gets the full
  // delay after each piece.
  const bool timed_out = now_ms - esc_time_ >= kEscDelayMs;
  auto take = [&](size_t n, KeyPress k) {
    buf_.erase(0, n);
    return std::optional<KeyPress>(k);
  };
  const unsigned char b = buf_[0];
  if (b != 0x1b) {
    switch (b) {
      case 13: return take(1, key(Key::Enter));
      case 10: return take(1, key(Key::CtrlEnter));
      case 9: return take(1, key(Key::Tab));
      case 8: case 127: return take(1, key(Key::Backspace));
      case 17: return take(1, key(Key::CtrlQ));
      case 3: return take(1, key(Key::CtrlC));
      default: break;
    }
    if (b < 32) return take(1, key(Key::Other));
    // A broken sequence (a terminal that does not send UTF-8) is one key of its own; the byte
    // after it is read as the next key. A sequence the read cut short waits for the rest.
    const Utf8Char u = utf8_char(buf_);
    if (u.cut) {
      if (timed_out) return take(buf_.size(), key(Key::Unmapped));
      return std::nullopt;
    }
    const auto c = u.valid ? unicode_to_cp437(u.cp) : std::nullopt;
    return take(u.len, c ? KeyPress{Key::Char, *c} : key(Key::Unmapped));
  }

  // Sequences registered from the terminal's description come first.
  bool partial = false;
  for (const auto& [seq, k] : defined_) {
    if (buf_.compare(0, seq.size(), seq) == 0) return take(seq.size(), k);
    // The buffer is a proper beginning of a registered sequence, so more bytes may still complete
    // it.
    if (seq.compare(0, buf_.size(), buf_) == 0) partial = true;
  }
  // A lone Esc waits for the delay. A longer partial match waits too, but once timed out it falls
  // through to the general parsing below.
  if (buf_.size() == 1 || (partial && !timed_out)) {
    if (buf_.size() == 1 && timed_out) return take(1, key(Key::Esc));
    return std::nullopt;
  }
  const char kind = buf_[1];
  if (kind == '[') {
    size_t i = 2;
    char prefix = 0;
    if (i < buf_.size() && (buf_[i] == '<' || buf_[i] == '>' || buf_[i] == '?' || buf_[i] == '=')) prefix = buf_[i++];
    std::vector<int> params;
    // -1 marks a parameter without digits, so ";5" is stored as -1 and 5. Digits after a colon are
    // skipped until the next semicolon: "97:65;2" gives 97 and 2.
    int cur = -1;
    bool in_sub = false;
    for (; i < buf_.size(); ++i) {
      const unsigned char c = buf_[i];
      if (c >= '0' && c <= '9') {
        // A parameter longer than any key's number is clamped, so it cannot overflow.
        if (!in_sub) cur = std::min((cur < 0 ? 0 : cur) * 10 + (c - '0'), kParamLimit);
      } else if (c == ';') {
        params.push_back(cur);
        cur = -1;
        in_sub = false;
      } else if (c == ':') {
        in_sub = true;  // kitty sub-fields (shifted key, release events) are not needed
      } else if (c >= 0x20 && c <= 0x2F) {
        continue;  // intermediate bytes
      } else if (c >= 0x40 && c <= 0x7E) {
        // The last parameter has no semicolon after it, so the final byte stores it.
        params.push_back(cur);
        return take(i + 1, from_csi(prefix, params, char(c)));
      } else {
        // Takes the bytes before the offending one and leaves that byte in the buffer. An Esc that
        // interrupts a sequence thus starts a new one.
        return take(i, key(Key::Other));  // broken sequence
      }
    }
    // An unfinished sequence is dropped whole, so that its digits are not read as typed
    // characters.
    if (timed_out) return take(buf_.size(), key(Key::Other));
    return std::nullopt;
  }
  if (kind == 'O') {
    if (buf_.size() < 3) {
      if (timed_out) return take(buf_.size(), key(Key::Other));
      return std::nullopt;
    }
    return take(3, from_ss3(buf_[2]));
  }
  // Esc followed by anything else: the Esc key, then the rest on its own.
  return take(1, key(Key::Esc));
}

}  // namespace platform
