// Splitting the cloud URL into what a connection needs.
#include <gtest/gtest.h>

#include "client/url.hpp"

using namespace ampvigil;

TEST(ClientSplitUrl, Table) {
    struct Case {
        const char* url;
        const char* expected;  // "scheme host port", or "error"
    };
    const Case cases[] = {
        {"https://cloud.example:8443/base", "https cloud.example 8443"},
        {"https://cloud.example", "https cloud.example 443"},
        {"http://127.0.0.1", "http 127.0.0.1 80"},
        {"https://[::1]:9000", "https ::1 9000"},
        {"ftp://cloud.example", "error"},
        {"cloud.example", "error"},  // no scheme: not guessed
        {"", "error"},
    };
    for (const auto& c : cases) {
        auto parts = client::split_url(c.url);
        const std::string got =
            parts ? parts->scheme + " " + parts->host + " " + std::to_string(parts->port) : std::string("error");
        EXPECT_EQ(got, c.expected) << c.url;
    }
}
