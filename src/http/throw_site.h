// Where an exception was thrown. By the time a fault reaches the handler of
// a connection, the stack it was thrown from has unwound; so every throw on
// a thread records its stack first, and the fault log asks for the record
// of the exception it caught.
//
// The record is made by wrapping the C++ runtime's throw entry point
// (__cxa_throw of the Itanium C++ ABI, which GCC and clang use on Linux);
// the wrapper passes each throw on to the runtime (through the
// AddressSanitizer's own wrapper when there is one), so only the cost of
// the stack walk is added to a throw.
#pragma once

#include <exception>
#include <span>

namespace zavi::http {

// The return addresses of the stack that threw `fault`, innermost first,
// when `fault` is the exception most recently thrown on this thread; empty
// otherwise (thrown on another thread and passed on, or a later exception
// was thrown since). The span stays valid until the next throw on this
// thread.
std::span<void* const> findThrowSite(const std::exception& fault);

}  // namespace zavi::http
