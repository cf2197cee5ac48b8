// The panic reporter. A panic is an exception that ends a task or escapes to std::terminate, or a
// terminate without one. Its report, "Panic occurred: <info>\nBacktrace:\n<trace>", goes to
// ~/Desktop/Zavro-panic.log (replaced each time) and to stderr. The backtrace is the one captured
// where the exception was thrown.
#pragma once

#include <exception>
#include <string>

namespace zvr::desktop {

// Installs the reporter as the terminate handler and as the runtime's task panic handler
// (zvr::set_panic_handler); task panics are reported and the program goes on. A task panic's
// stack is taken on its thread, and named and written on the reporter's own thread.
void install_panic_reporter();

// Writes the report of `error` (null: a panic without an exception) to the file and to stderr.
void report_panic(std::exception_ptr error);

// Called for every throw (throw_hook.cpp): keeps the stack of the throw for a later report.
void remember_throw(void* thrown_object);

// The report text of `error`. Exposed for tests.
std::string panic_report_text(std::exception_ptr error);

}  // namespace zvr::desktop
