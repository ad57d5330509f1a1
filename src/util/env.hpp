// Environment variables, read once where needed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ampvigil::util {

// A process environment variable; absent when unset or not valid UTF-8.
std::optional<std::string> env(const std::string& name);

bool valid_utf8(std::string_view s);

}  // namespace ampvigil::util
