/*
 * Checks how a log filter string is parsed and applied. A string is a comma-separated list of bare
 * levels and target=level directives; parsing either yields a filter or nothing, and the filter
 * then decides for a level and a target whether a message is shown.
 */
#include <gtest/gtest.h>

#include "logging/filter.hpp"

using namespace ampvigil::logging;

TEST(LogFilter, DirectivesPickTheLongestMatchingTarget) {
    struct Case {
        const char* filter;
        Level level;
        const char* target;
        bool shown;
    };
    // The order of directives does not matter: ampvigil::buffer=error wins over ampvigil=debug for
    // ampvigil::buffer::sqlite in both orders, being the longer match. A target matches only up to
    // a :: boundary, so ampvigil::shipperx falls back to the bare warn.
    const Case cases[] = {
        {"info", Level::info, "ampvigil::shipper", true},
        {"info", Level::debug, "ampvigil::shipper", false},
        {"INFO", Level::info, "ampvigil", true},
        {"warn", Level::info, "ampvigil", false},
        {"warn", Level::error, "ampvigil", true},
        {"trace", Level::trace, "ampvigil::snmp_source", true},
        {"off", Level::error, "ampvigil", false},
        {"warn,ampvigil::shipper=debug", Level::debug, "ampvigil::shipper", true},
        {"warn,ampvigil::shipper=debug", Level::debug, "ampvigil::shipperx", false},
        {"warn,ampvigil::shipper=debug", Level::info, "ampvigil::buffer::sqlite", false},
        {"warn,ampvigil::shipper=debug", Level::warn, "ampvigil::buffer::sqlite", true},
        {"ampvigil=debug,ampvigil::buffer=error", Level::info, "ampvigil::buffer::sqlite", false},
        {"ampvigil=debug,ampvigil::buffer=error", Level::info, "ampvigil::source", true},
        {"ampvigil::buffer=error,ampvigil=debug", Level::info, "ampvigil::buffer::sqlite", false},
        {"ampvigil=debug", Level::info, "other", false},
        {"ampvigil::shipper=trace", Level::trace, "ampvigil::shipper", true},
        {" debug , ampvigil=warn ", Level::info, "ampvigil", false},
    };
    for (const auto& c : cases) {
        auto f = Filter::parse(c.filter);
        ASSERT_TRUE(f.has_value()) << c.filter;
        EXPECT_EQ(f->enabled(c.level, c.target), c.shown) << c.filter << " / " << c.target;
    }
}

TEST(LogFilter, MalformedDirectivesAreRejected) {
    // One bad part spoils the whole string. A target without a level is read as an unknown level,
    // so it is refused like "loud".
    for (const char* bad : {"", ",", "loud", "ampvigil::shipper", "ampvigil=loud", "=info", "a b=info", "ampvigil=debug=x"})
        EXPECT_FALSE(Filter::parse(bad).has_value()) << "'" << bad << "'";
}
