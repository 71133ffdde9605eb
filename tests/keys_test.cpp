#include <gtest/gtest.h>

#include <vector>

#include "platform/cp437.hpp"
#include "platform/keys.hpp"
#include "platform/terminal.hpp"

using platform::Key;
using platform::KeyDecoder;
using platform::KeyPress;

namespace {

std::vector<KeyPress> decode(std::string_view bytes, int64_t later_ms = 100) {
  KeyDecoder d;
  d.feed(bytes, 0);
  std::vector<KeyPress> out;
  while (auto k = d.next(later_ms)) out.push_back(*k);
  return out;
}

}  // namespace

TEST(KeyDecoder, SequencesOfTheTerminalsInUse) {
  struct Case {
    const char* bytes;
    KeyPress want;
  } cases[] = {
      {"\r", platform::key(Key::Enter)},          {"\x1bOM", platform::key(Key::Enter)},
      {"\x7f", platform::key(Key::Backspace)},    {"\t", platform::key(Key::Tab)},
      {"\x1b[Z", platform::key(Key::ShiftTab)},   {"\x1b[H", platform::key(Key::Home)},
      {"\x1b[1~", platform::key(Key::Home)},      {"\x1b[4~", platform::key(Key::End)},
      {"\x1bOA", platform::key(Key::Up)},         {"\x1b[B", platform::key(Key::Down)},
      {"\x1b[1;5C", platform::key(Key::Right)},   {"\x1b[D", platform::key(Key::Left)},
      {"\x1b[5~", platform::key(Key::PgUp)},      {"\x1b[6~", platform::key(Key::PgDn)},
      {"\x1b[5;5~", platform::key(Key::CtrlPgUp)}, {"\x1b[6;5~", platform::key(Key::CtrlPgDn)},
      {"\x1b[2~", platform::key(Key::Ins)},       {"\x1b[3~", platform::key(Key::Del)},
      {"\x1bOP", platform::key(Key::F1)},         {"\x1b[12~", platform::key(Key::F2)},
      {"\x1b[1;2R", platform::key(Key::F3)},      {"\x11", platform::key(Key::CtrlQ)},
      {"\x03", platform::key(Key::CtrlC)},       {"\x1b[99;5u", platform::key(Key::CtrlC)},
      // kitty keyboard protocol
      {"\x1b[13;5u", platform::key(Key::CtrlEnter)}, {"\x1b[27;5u", platform::key(Key::CtrlEsc)},
      {"\x1b[27u", platform::key(Key::Esc)},      {"\x1b[113;5u", platform::key(Key::CtrlQ)},
      {"\x1b[106;5u", platform::key(Key::CtrlEnter)}, {"\x1b[9;2u", platform::key(Key::ShiftTab)},
      // xterm modifyOtherKeys
      {"\x1b[27;5;13~", platform::key(Key::CtrlEnter)}, {"\x1b[27;5;27~", platform::key(Key::CtrlEsc)},
      {"\x1b[27;2;97~", platform::chr('A')},     {"\x1b[27;5;113~", platform::key(Key::CtrlQ)},
      // fallbacks: F10 and line feed commit, F9 aborts
      {"\x1b[21~", platform::key(Key::CtrlEnter)}, {"\n", platform::key(Key::CtrlEnter)},
      {"\x1b[20~", platform::key(Key::CtrlEsc)},
      // typed text in code page 437
      {"a", platform::chr('a')},                  {"\xc3\xa9", KeyPress{Key::Char, 0x82}},
      {"\xe2\x82\xac", platform::key(Key::Unmapped)},
  };
  for (const auto& c : cases) {
    auto got = decode(c.bytes);
    ASSERT_EQ(got.size(), 1u) << "bytes " << testing::PrintToString(std::string(c.bytes));
    EXPECT_EQ(got[0], c.want) << "bytes " << testing::PrintToString(std::string(c.bytes))
                              << " gave " << platform::key_name(got[0]);
  }
}

TEST(KeyDecoder, LoneEscIsDecidedByTimeNotBySleeping) {
  KeyDecoder d;
  d.feed("\x1b", 1000);
  EXPECT_FALSE(d.next(1000).has_value());
  EXPECT_FALSE(d.next(1000 + KeyDecoder::kEscDelayMs - 1).has_value());
  EXPECT_EQ(d.deadline(), 1000 + KeyDecoder::kEscDelayMs);
  // The rest of a sequence arriving within the delay makes it one key.
  d.feed("[A", 1010);
  EXPECT_EQ(d.next(1010), platform::key(Key::Up));
  d.feed("\x1b", 2000);
  EXPECT_EQ(d.next(2000 + KeyDecoder::kEscDelayMs), platform::key(Key::Esc));
  EXPECT_EQ(d.deadline(), -1);
}

TEST(KeyDecoder, SeveralKeysInOneRead) {
  auto got = decode("ab\x1b[A\r\x1b");
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], platform::chr('a'));
  EXPECT_EQ(got[2], platform::key(Key::Up));
  EXPECT_EQ(got[3], platform::key(Key::Enter));
  EXPECT_EQ(got[4], platform::key(Key::Esc));
}

TEST(KeyDecoder, TerminfoSequencesRegistered) {
  KeyDecoder d;
  d.define("\x1b[[A", platform::key(Key::F1));  // the Linux console's F1
  d.feed("\x1b[[A", 0);
  EXPECT_EQ(d.next(0), platform::key(Key::F1));
}

TEST(Cp437, RoundTripOfEveryByte) {
  for (int b = 0x20; b <= 0xFF; ++b) {
    auto back = platform::unicode_to_cp437(platform::cp437_to_unicode(uint8_t(b)));
    ASSERT_TRUE(back.has_value()) << b;
    EXPECT_EQ(*back, b);
  }
  EXPECT_EQ(platform::cp437_to_utf8("\xdb\xdf\xdc\xc4\xda"), "█▀▄─┌");
  EXPECT_EQ(platform::utf8_to_cp437("╔═╗"), "\xc9\xcd\xbb");
}

TEST(Cp437, BrokenUtf8IsOneQuestionMarkAndTheNextByteIsKept) {
  struct Case {
    const char* utf8;
    const char* cp437;
  } cases[] = {
      {"\xc3" "A", "?A"},                   // a lead, then a letter
      {"\xe2\x94" "B", "?B"},               // two bytes of three, then a letter
      {"\xe2\x94\xe2\x94\x82", "?\xb3"},  // cut short, then a whole character
      {"\xe2\x94\x82", "\xb3"},            // whole: the box-drawing line
      {"\xf0\x9f\x98", "?"},                // cut short by the end of the text
      {"\x80" "x\xbf", "?x?"},               // continuation bytes alone
      {"\xc0\x80\xc1\xbf", "????"},          // shorter forms of NUL and DEL
      {"\xe0\x80\xaf", "???"},               // a shorter form of '/'
      {"\xed\xa0\x80" "D", "???D"},          // a surrogate
      {"\xf4\x90\x80\x80", "????"},          // beyond U+10FFFF
      {"\xf5\xff" "E", "??E"},               // bytes no character starts with
      {"\xf0\x9f\x98\x80", "?"},             // whole, but the code page lacks it
      {"caf\xc3\xa9\xc3", "caf\x82?"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::utf8_to_cp437(c.utf8), c.cp437) << testing::PrintToString(std::string(c.utf8));
}

TEST(KeyDecoder, OverlongParametersAreClampedNotOverflowed) {
  struct Case {
    const char* bytes;
    KeyPress want;
  } cases[] = {
      {"\x1b[99999999999999999999u", platform::key(Key::Other)},
      {"\x1b[1;99999999999999999999A", platform::key(Key::Up)},
      {"\x1b[27;5;99999999999999999999~", platform::key(Key::Other)},
      {"\x1b[99999999999999999999;5u", platform::key(Key::Other)},
      {"\x1b[99999999999999999999~", platform::key(Key::Other)},
  };
  for (const auto& c : cases) {
    auto got = decode(c.bytes);
    ASSERT_EQ(got.size(), 1u) << testing::PrintToString(std::string(c.bytes));
    EXPECT_EQ(got[0], c.want) << testing::PrintToString(std::string(c.bytes)) << " gave "
                              << platform::key_name(got[0]);
  }
  // The decoder goes on with the next key as usual.
  auto after = decode("\x1b[12345678901234567890;5u\r");
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1], platform::key(Key::Enter));
}

TEST(KeyDecoder, BrokenUtf8SequenceDoesNotSwallowTheNextKeys) {
  // A lead byte followed by bytes that are no continuation, as a terminal in a single-byte
  // character set sends é: the lead is one unmapped key, the keys after it come as typed.
  struct Case {
    const char* bytes;
    std::vector<KeyPress> want;
  } cases[] = {
      {"\xed" "2\x04", {platform::key(Key::Unmapped), platform::chr('2'), platform::key(Key::Other)}},
      {"\xe9" "a", {platform::key(Key::Unmapped), platform::chr('a')}},
      {"\xc3\r", {platform::key(Key::Unmapped), platform::key(Key::Enter)}},
      {"\xf0\x9f" "b", {platform::key(Key::Unmapped), platform::chr('b')}},
      {"\x80\xc0\x80", {platform::key(Key::Unmapped), platform::key(Key::Unmapped), platform::key(Key::Unmapped)}},
      {"\xed\xa0\x80" "c", {platform::key(Key::Unmapped), platform::key(Key::Unmapped), platform::key(Key::Unmapped),
                              platform::chr('c')}},  // a surrogate
      {"\xe2\x94\x80", {KeyPress{Key::Char, 0xc4}}},  // whole: the box-drawing line
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode(c.bytes), c.want) << testing::PrintToString(std::string(c.bytes));
  }
  // Broken within one read and across two reads alike.
  KeyDecoder d;
  d.feed("\xc3", 0);
  EXPECT_FALSE(d.next(0).has_value());
  d.feed("x", 1);
  EXPECT_EQ(d.next(1), platform::key(Key::Unmapped));
  EXPECT_EQ(d.next(1), platform::chr('x'));
}

// What the program asks a terminal for, by the terminal's answers at start.
TEST(KeyboardProtocols, RequestedOnlyWhereTheTerminalAnswersForThem) {
  const std::string kitty = "\x1b[>1u", kitty_pop = "\x1b[<u";
  const std::string modify = "\x1b[>4;2m", modify_pop = "\x1b[>4;0m";
  struct Case {
    const char* what;
    std::string answers, push, pop, typed;
  } cases[] = {
      {"tmux", "\x1bP>|tmux 3.3a\x1b\\\x1b[?1;2c", modify, modify_pop, ""},
      {"xterm", "\x1bP>|XTerm(379)\x1b\\\x1b[?64;1;2;6;9;15;18;21;22c", modify, modify_pop, ""},
      {"kitty", "\x1b[?0u\x1bP>|kitty(0.26.5)\x1b\\\x1b[?62;c", kitty, kitty_pop, ""},
      {"the Linux console", "\x1b[?6c", "", "", ""},
      {"no answer at all", "", "", "", ""},
      {"keys typed meanwhile", "ab\x1b[?1;2c\r", "", "", "ab\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const platform::KeyboardProtocols got = platform::keyboard_protocols(c.answers);
    EXPECT_EQ(got.push, c.push);
    EXPECT_EQ(got.pop, c.pop);
    EXPECT_EQ(got.typed, c.typed);
    EXPECT_EQ(platform::keyboard_answers_complete(c.answers), !c.answers.empty());
  }
  // The answers are complete only once the device attributes have come.
  EXPECT_FALSE(platform::keyboard_answers_complete("\x1bP>|tmux 3.3a\x1b\\"));
  EXPECT_FALSE(platform::keyboard_answers_complete("\x1b[?0u"));
}
