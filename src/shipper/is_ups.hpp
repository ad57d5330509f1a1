// `ampvigil is-ups`: the usb source's own test of a report descriptor, for the udev rule.
#pragma once

#include <filesystem>

namespace ampvigil::shipper {

// 0 when the descriptor file is a UPS's, 1 when it is not (or does not parse), 2 when it cannot
// be read (the reason on standard error).
int is_ups_exit_status(const std::filesystem::path& descriptor);

}  // namespace ampvigil::shipper
