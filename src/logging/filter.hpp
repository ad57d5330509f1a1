// Filter directives: a bare level ("info"), or a comma-separated list of a bare level and
// target=level pairs such as "warn,ampvigil::shipper=debug". A target takes the level of the longest directive that
// equals it or is a "::"-prefix of it; targets matched by nothing take the bare level, or are
// off when there is none.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logging.hpp"

namespace ampvigil::logging {

class Filter {
public:
    // Absent when any directive is malformed.
    static std::optional<Filter> parse(std::string_view text);

    bool enabled(Level level, std::string_view target) const;

private:
    // A threshold is the least severe level still shown; kOff disables everything.
    static constexpr int kOff = 5;
    struct Directive {
        std::string target;
        int max;
    };
    int default_threshold_ = kOff;
    std::vector<Directive> directives_;
};

}  // namespace ampvigil::logging
