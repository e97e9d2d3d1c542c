// The console interrupt (Ctrl+C) of the command line. It is deliberately not a std::exception,
// so that every ordinary error handler of the driver and of the stages lets it through.
#pragma once

namespace zazava {

struct Interrupted {};

// Installs a SIGINT handler that records the request and restores the default action, so a
// second Ctrl+C ends the process at once. Only the command line installs it.
void install_interrupt_handler();
void remove_interrupt_handler();

// True once Ctrl+C was pressed while the handler was installed.
bool interrupt_requested();

// Throws Interrupted when an interrupt was requested. Long work calls it at least every half
// second or so.
void check_interrupt();

// For tests: pretend Ctrl+C was pressed, or forget that it was.
void set_interrupt_requested(bool requested);

}  // namespace zazava
