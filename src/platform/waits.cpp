/*
 * Keeps the last termination signal and the two hooks in process-wide atomics, shared by the
 * signal handler and ordinary code without a mutex.
 */
#include "platform/waits.hpp"

#include <signal.h>

#include <atomic>

namespace platform {
namespace {

std::atomic<int> g_signal{0};
std::atomic<void (*)()> g_hook{nullptr};
std::atomic<void (*)(const char*)> g_notice{nullptr};
std::atomic<bool> g_installed{false};

// A later signal replaces an earlier one: SIGINT, then SIGTERM, leaves SIGTERM.
void note_handler(int sig) { g_signal = sig; }

}  // namespace

void set_before_wait(void (*hook)()) { g_hook = hook; }

void before_wait() {
  // Loaded once, so a hook removed between test and call is not called as null.
  if (auto hook = g_hook.load()) hook();
}

void set_wait_notice(void (*hook)(const char*)) { g_notice = hook; }

void wait_notice(const char* text_or_null) {
  if (auto hook = g_notice.load()) hook(text_or_null);
}

void install_termination_handlers() {
  if (g_installed.exchange(true)) return;
  // The flags stay zero, without SA_RESTART: a blocked read fails with EINTR, letting its caller
  // check termination_signal().
  struct sigaction sa{};
  sa.sa_handler = note_handler;
  sigemptyset(&sa.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &sa, nullptr);
}

int termination_signal() { return g_signal.load(); }

void note_termination(int sig) { g_signal = sig; }

}  // namespace platform
