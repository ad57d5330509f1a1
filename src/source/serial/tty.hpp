// Opening a serial port for a UPS: non-blocking, held exclusively, raw 8N1 at the given rate.
// Every refusal names the path and what to do about it.
#pragma once

#include <cstdint>
#include <string>

#include "util/error.hpp"

namespace ampvigil::source::serial {

// The open descriptor, or why the port cannot be used: missing, not a tty, busy (another program
// holds it), permission denied, or a rate the line refuses.
Result<int> open_tty(const std::string& path, std::uint32_t baud);

// Whether a read or write error means the port went away (a USB-serial cable unplugged) and must
// be opened again.
bool port_gone(int error_number);

}  // namespace ampvigil::source::serial
