// Text encodings for request URLs and form bodies.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace ampvigil::client {

// One URL path segment: unreserved characters (A-Z a-z 0-9 - . _ ~) stay, every other byte
// becomes %XX, so the text can never add a "/", "?", "#" or ".." step to the path.
std::string percent_encode_segment(std::string_view text);

// An application/x-www-form-urlencoded body: name=value pairs joined by "&", in the given
// order; A-Z a-z 0-9 * - . _ stay, space becomes "+", every other byte %XX.
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& fields);

// The parts of an absolute http or https URL that a connection needs; the port is the
// scheme's default when the URL names none.
struct UrlParts {
    std::string scheme;
    std::string host;  // without brackets for an IPv6 literal
    std::uint16_t port = 0;
};
Result<UrlParts> split_url(const std::string& url);

}  // namespace ampvigil::client
