/*
 * Checks how an error gathers context on its way up and how it is printed. Each context() call
 * puts a new outermost message on the chain; render() lays the chain out over several lines, while
 * report() joins it into one. Result and Status pass context on to a failure and leave a success
 * as it was.
 */
#include <gtest/gtest.h>

#include "util/error.hpp"

using namespace ampvigil;

TEST(ErrorReport, LaysOutCausesAsTheEntryPointPrintsThem) {
    struct Case {
        std::vector<std::string> chain;  // outermost first
        const char* rendered;
    };
    // A lone cause is printed without a number; two or more are numbered from 0, right-aligned to
    // five columns, so the eleventh cause, index 10, has one space less before it.
    const Case cases[] = {
        {{"alone"}, "Error: alone\n"},
        {{"outer", "inner"}, "Error: outer\n\nCaused by:\n    inner\n"},
        {{"a", "b", "c"}, "Error: a\n\nCaused by:\n    0: b\n    1: c\n"},
        {{"a", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"},
         "Error: a\n\nCaused by:\n    0: 1\n    1: 2\n    2: 3\n    3: 4\n    4: 5\n    5: 6\n    6: 7\n"
         "    7: 8\n    8: 9\n    9: 10\n   10: 11\n"},
    };
    for (const auto& c : cases) {
        // Build the chain the way layers do: innermost first, each layer adding its context.
        Error e(c.chain.back());
        // Skips the last entry, which is already the Error itself: for a, b, c it starts as c,
        // then gains b, then a.
        for (auto it = c.chain.rbegin() + 1; it != c.chain.rend(); ++it) e = std::move(e).context(*it);
        EXPECT_EQ(e.chain(), c.chain);
        EXPECT_EQ(e.render(), c.rendered);
    }
}

TEST(ErrorReport, OneLineReportJoinsTheChain) {
    Error e = Error("connection refused").context("POST /v1/heartbeat send").context("heartbeat");
    EXPECT_EQ(e.message(), "heartbeat");
    EXPECT_EQ(e.report(), "heartbeat: POST /v1/heartbeat send: connection refused");
}

TEST(ResultValue, ContextOnlyTouchesFailures) {
    Result<int> ok = 5;
    EXPECT_EQ(*std::move(ok).context("never shown"), 5);
    Result<int> bad = Error("inner");
    auto wrapped = std::move(bad).context("outer");
    ASSERT_FALSE(wrapped.ok());
    EXPECT_EQ(wrapped.error().report(), "outer: inner");
    Status fine;
    EXPECT_TRUE(std::move(fine).context("x").ok());
}
