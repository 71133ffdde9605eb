// The key decoder, fed what a terminal might send: the bytes arrive in chunks at moving times,
// as the terminal loop reads them (a wake-up at the decoder's deadline, a poll every 250 ms).
//
// Input: one byte that seeds the schedule (chunk lengths and the pauses between chunks), then
// the bytes the terminal sends.
//
// Checked: no crash, hang or undefined behaviour; every key takes at least one byte; after a
// pause every byte is decided; feeding the same bytes at the same moments one at a time gives
// the same keys (the split of a burst into reads does not matter); and input without Esc decodes
// as plain UTF-8 does, so that a stray byte never swallows the key typed after it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cp437.hpp"
#include "platform/keys.hpp"

using platform::Key;
using platform::KeyDecoder;
using platform::KeyPress;

namespace {

constexpr int64_t kPollMs = 250;  // the terminal loop's wake-up when no Esc is pending

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "key decoder: %s\n", what);
  std::abort();
}

// Sequences a terminal description may define (xterm's Ctrl+PgUp/PgDn, and one that begins
// like a built-in sequence).
void define_keys(KeyDecoder& d) {
  d.define("\x1b[5;5~", platform::key(Key::CtrlPgUp));
  d.define("\x1b[6;5~", platform::key(Key::CtrlPgDn));
  d.define("\x1bOj", platform::key(Key::F12));
  d.define("\x1b[[A", platform::key(Key::F1));
}

// A decoder driven as the terminal loop drives it; keeps every key it gave.
struct Driven {
  KeyDecoder dec;
  int64_t last_feed = 0;
  std::vector<KeyPress> keys;
  size_t bytes = 0;

  Driven() { define_keys(dec); }
  void drain(int64_t now) {
    while (auto k = dec.next(now)) {
      if (k->key == Key::None) fail("a key of None");
      if (platform::key_name(*k).empty()) fail("a key without a name");
      keys.push_back(*k);
      if (keys.size() > bytes) fail("more keys than bytes");
    }
  }
  // The loop's wake-ups between the last bytes and bytes arriving at time now.
  void wait_until(int64_t now) {
    int64_t before = -1;
    for (;;) {
      int64_t due = dec.deadline();
      if (due < 0) due = last_feed + kPollMs;
      if (due >= now) return;
      if (due == before) fail("bytes left undecided at their deadline");
      before = due;
      drain(due);
      last_feed = due;  // (the next poll counts from this wake-up)
    }
  }
  void feed(std::string_view chunk, int64_t now) {
    wait_until(now);
    bytes += chunk.size();
    dec.feed(chunk, now);
    last_feed = now;
    drain(now);
  }
};

// Strict UTF-8 and the control bytes, for input without Esc: a broken sequence (a lead and the
// bytes after it that could still belong to it, or a byte no character starts with) is one
// unmapped key, and decoding goes on at the byte that broke it.
std::vector<KeyPress> plain_reference(std::string_view s) {
  // Lead bytes: the length of their character and the range of the byte after them.
  struct Lead {
    unsigned char first, last;
    size_t len;
    unsigned char low, high;
  };
  static constexpr Lead kLeads[] = {
      {0xC2, 0xDF, 2, 0x80, 0xBF}, {0xE0, 0xE0, 3, 0xA0, 0xBF}, {0xE1, 0xEC, 3, 0x80, 0xBF},
      {0xED, 0xED, 3, 0x80, 0x9F}, {0xEE, 0xEF, 3, 0x80, 0xBF}, {0xF0, 0xF0, 4, 0x90, 0xBF},
      {0xF1, 0xF3, 4, 0x80, 0xBF}, {0xF4, 0xF4, 4, 0x80, 0x8F},
  };
  std::vector<KeyPress> out;
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    switch (b) {
      case 13: out.push_back(platform::key(Key::Enter)); ++i; continue;
      case 10: out.push_back(platform::key(Key::CtrlEnter)); ++i; continue;
      case 9: out.push_back(platform::key(Key::Tab)); ++i; continue;
      case 8: case 127: out.push_back(platform::key(Key::Backspace)); ++i; continue;
      case 17: out.push_back(platform::key(Key::CtrlQ)); ++i; continue;
      case 3: out.push_back(platform::key(Key::CtrlC)); ++i; continue;
      default: break;
    }
    if (b < 32) { out.push_back(platform::key(Key::Other)); ++i; continue; }
    const Lead* lead = nullptr;
    for (const Lead& l : kLeads)
      if (b >= l.first && b <= l.last) lead = &l;
    const size_t len = b < 0x80 ? 1 : lead ? lead->len : 0;
    if (len == 0) { out.push_back(platform::key(Key::Unmapped)); ++i; continue; }
    size_t have = 1;
    while (have < len && i + have < s.size()) {
      const unsigned char next = static_cast<unsigned char>(s[i + have]);
      if (next < (have == 1 ? lead->low : 0x80) || next > (have == 1 ? lead->high : 0xBF)) break;
      ++have;
    }
    if (have < len) {
      // Broken by another byte, or cut short by the end (then decided once timed out).
      out.push_back(platform::key(Key::Unmapped));
      i += have;
      continue;
    }
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t j = 1; j < len; ++j) cp = (cp << 6) | (static_cast<unsigned char>(s[i + j]) & 0x3F);
    auto c = platform::unicode_to_cp437(cp);
    out.push_back(c ? KeyPress{Key::Char, *c} : platform::key(Key::Unmapped));
    i += len;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint32_t rng = 0x9E3779B9u ^ (uint32_t(data[0]) * 0x01000193u);
  auto random = [&rng](uint32_t n) {
    rng ^= rng << 13;
    rng ^= rng >> 17;
    rng ^= rng << 5;
    return rng % n;
  };
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  static constexpr int64_t kPauses[] = {0, 0, 0, 1, 5, 24, 25, 26, 100, 300};

  Driven chunked, single;
  int64_t now = 1000;
  size_t at = 0;
  while (at < bytes.size()) {
    now += kPauses[random(sizeof kPauses / sizeof kPauses[0])];
    const size_t len = std::min<size_t>(bytes.size() - at, 1 + random(12));
    const std::string_view chunk = bytes.substr(at, len);
    chunked.feed(chunk, now);
    for (size_t i = 0; i < chunk.size(); ++i) single.feed(chunk.substr(i, 1), now);
    at += len;
  }
  // A long pause: everything is decided.
  for (Driven* d : {&chunked, &single}) {
    d->wait_until(now + 10 * kPollMs);
    d->drain(now + 10 * kPollMs);
    if (d->dec.deadline() != -1) fail("an Esc still pending after a pause");
    if (d->dec.next(now + 20 * kPollMs)) fail("a key left after a pause");
  }
  if (chunked.keys != single.keys) fail("the keys depend on how the bytes were split");

  // Without Esc the decoder is plain UTF-8; fed whole and decided at once, it must agree.
  if (bytes.find('\x1b') == std::string_view::npos) {
    KeyDecoder whole;
    whole.feed(bytes, 0);
    std::vector<KeyPress> got;
    while (auto k = whole.next(1000)) got.push_back(*k);
    if (got != plain_reference(bytes)) fail("input without Esc decoded otherwise than UTF-8");
  }
  return 0;
}
