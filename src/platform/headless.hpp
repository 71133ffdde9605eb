// The headless backend: a script of keys goes in, the grid is read back. Used by the tests
// and the benchmarks. Between keys the script can hold checks, run when the program asks for
// the next key, so a test looks at the screen exactly as the user would see it then.
#pragma once
#include <deque>
#include <functional>
#include <string_view>
#include <variant>

#include "platform/screen.hpp"

namespace platform {

class Headless : public Backend {
 public:
  // Resets the screen and attaches itself; the destructor detaches.
  Headless();
  ~Headless() override;
  Headless(const Headless&) = delete;
  Headless& operator=(const Headless&) = delete;

  Headless& press(KeyPress k);
  Headless& press(Key k) { return press(key(k)); }
  Headless& press(std::initializer_list<Key> keys);
  // Types text given in UTF-8, one key per character.
  Headless& type(std::string_view utf8);
  // A step run when the program next waits for a key (before that key is read).
  Headless& then(std::function<void()> step);

  // True once the program waited for a key when the script had none left; the screen is then
  // asked to end the program, so the procedures unwind.
  bool ran_out() const { return ran_out_; }
  size_t keys_left() const;
  int children() const { return children_; }
  int presents() const { return presents_; }

  void present(const Grid&, const Cursor&) override { ++presents_; }
  void beep() override {}
  KeyPress read_key() override;
  // Runs the steps before the next key of the script and takes that key; nothing (and not
  // running out) when the script holds no more keys.
  std::optional<KeyPress> poll_key() override;
  // The key at the front of the script, without running a check: keys after a check are typed
  // only once the program waits for a key (a prompt or a box is up).
  std::optional<KeyPress> poll_typed_key() override;
  // Drops the keys at the front of the script, up to its next check.
  void discard_input() override;
  void leave_for_child() override { ++children_; }
  void back_from_child() override {}

 private:
  std::deque<std::variant<KeyPress, std::function<void()>>> script_;
  bool ran_out_ = false;
  int children_ = 0;
  int presents_ = 0;
};

}  // namespace platform
