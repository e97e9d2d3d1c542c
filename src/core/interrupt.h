// The interrupt of a run: Ctrl+C, a closed terminal or a service manager's SIGTERM on the
// command line, and the window closed during a run. It is deliberately not a std::exception,
// so that every ordinary error handler of the driver and of the stages lets it through.
#pragma once

namespace zazava {

struct Interrupted {};

// Installs handlers for SIGINT, SIGTERM and SIGHUP that record the request and restore the
// default action of that signal, so a second one ends the process at once. Only the command
// line installs them.
void install_interrupt_handler();
void remove_interrupt_handler();

// True once an interrupt was requested (a signal above, or request_interrupt()).
bool interrupt_requested();

// Throws Interrupted when an interrupt was requested. Long work calls it at least every half
// second or so.
void check_interrupt();

// Asks the running stage to end as Ctrl+C does; the window uses it when it is closed mid-run.
void request_interrupt();

// For tests: pretend Ctrl+C was pressed, or forget that it was.
void set_interrupt_requested(bool requested);

}  // namespace zazava
