/*
 * Plays a script of keys and checks in place of a keyboard. press(), type() and then() append to
 * one queue; read_key() takes from its front and runs the checks it meets until it reaches a key.
 */
#include "platform/headless.hpp"

#include "platform/cp437.hpp"

namespace platform {

Headless::Headless() {
  Screen::get().reset();
  Screen::get().attach(this);
}

Headless::~Headless() {
  // Another backend may have been attached since; that one is left in place.
  if (Screen::get().backend() == this) Screen::get().attach(nullptr);
}

Headless& Headless::press(KeyPress k) {
  script_.emplace_back(k);
  return *this;
}

Headless& Headless::press(std::initializer_list<Key> keys) {
  for (Key k : keys) press(key(k));
  return *this;
}

Headless& Headless::type(std::string_view utf8) {
  for (char c : utf8_to_cp437(utf8)) press(KeyPress{Key::Char, static_cast<uint8_t>(c)});
  return *this;
}

Headless& Headless::then(std::function<void()> step) {
  script_.emplace_back(std::move(step));
  return *this;
}

size_t Headless::keys_left() const {
  size_t n = 0;
  for (const auto& s : script_) n += std::holds_alternative<KeyPress>(s);
  return n;
}

KeyPress Headless::read_key() {
  while (!script_.empty()) {
    auto step = std::move(script_.front());
    // Taken off before it runs, since a step may itself add to the script or read keys.
    script_.pop_front();
    if (auto* k = std::get_if<KeyPress>(&step)) return *k;
    std::get<std::function<void()>>(step)();
  }
  ran_out_ = true;
  Screen::get().request_quit();
  return key(Key::CtrlEsc);
}

std::optional<KeyPress> Headless::poll_key() {
  // Tested first, because read_key() without a key left would ask the program to quit.
  if (keys_left() == 0) return std::nullopt;
  return read_key();
}

std::optional<KeyPress> Headless::poll_typed_key() {
  if (script_.empty() || !std::holds_alternative<KeyPress>(script_.front())) return std::nullopt;
  const KeyPress k = std::get<KeyPress>(script_.front());
  script_.pop_front();
  return k;
}

void Headless::discard_input() {
  while (poll_typed_key()) {
  }
}

}  // namespace platform
