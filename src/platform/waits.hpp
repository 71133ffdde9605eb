// Steps that can block or take long (opening a data file, waiting for a record hold or the
// report lock, rebuilding keys, running an outside command) go through here: the screen is
// brought up to date before they start, and a termination signal (SIGINT, SIGTERM, SIGHUP)
// is seen by every wait, which then ends within a second without writing anything new.
#pragma once

namespace platform {

// Registered by the screen layer: brings what the user sees up to date. nullptr removes it.
void set_before_wait(void (*hook)());
// Called before every step that can block or take long; runs the registered hook.
void before_wait();

// Registered by the screen layer: shows text centred on the status line (row 25) while a wait
// that the user should know of lasts (a commit waiting for a record another station holds), and
// puts the row back when called with nullptr. nullptr as the hook removes it.
void set_wait_notice(void (*hook)(const char* text_or_null));
// Called by a wait when it really begins (text) and when it ends (nullptr); runs the hook.
void wait_notice(const char* text_or_null);

// Installs handlers for SIGINT, SIGTERM and SIGHUP that only note the signal. Idempotent.
void install_termination_handlers();
// The signal that asked the program to end, or 0 while none has.
int termination_signal();
// As if the signal had arrived (tests, and the program's own orderly end); 0 clears it.
void note_termination(int sig);

}  // namespace platform
