// The status line the service manager shows after each cycle.
#include <gtest/gtest.h>

#include "shipper/shipper.hpp"

using namespace ampvigil;
using namespace std::chrono;

// Each row pairs one cycle summary with the exact text status_line must return, so wording,
// separators and the order of the parts are all fixed. In the summary the total comes before the
// number answering: 3, 1 prints as "1/3". A failed tick replaces the count altogether, even when
// the summary holds 2, 2.
TEST(ShipperStatusLine, Table) {
    // 2026-03-01T12:00:31.900Z, and one second before midnight.
    const auto noon = sys_days{year{2026} / 3 / 1} + hours{12} + seconds{31} + milliseconds{900};
    // The fraction of a second is cut, not rounded: noon holds 12:00:31.900 and prints as
    // 12:00:31Z.
    const auto late = sys_days{year{2026} / 3 / 1} + hours{23} + minutes{59} + seconds{59};
    struct Case {
        shipper::CycleSummary summary;
        std::string expected;
    };
    const Case cases[] = {
        {{true, 2, 2, 0, shipper::Delivery{noon, true}},
         "2/2 UPS answering \u00b7 outbox 0 \u00b7 last delivery 12:00:31Z ok"},
        {{true, 3, 1, 17, shipper::Delivery{late, false}},
         "1/3 UPS answering \u00b7 outbox 17 \u00b7 last delivery 23:59:59Z failed"},
        {{true, 0, 0, 0, std::nullopt}, "0/0 UPS answering \u00b7 outbox 0 \u00b7 no delivery yet"},
        {{false, 2, 2, 5, shipper::Delivery{noon, true}},
         "tick failed, no poll \u00b7 outbox 5 \u00b7 last delivery 12:00:31Z ok"},
        {{true, 1, 1, std::nullopt, std::nullopt}, "1/1 UPS answering \u00b7 outbox unreadable \u00b7 no delivery yet"},
        {{true, 2, 1, 9, shipper::Delivery{late, false}, noon},
         "1/2 UPS answering \u00b7 cloud unreachable since 12:00:31Z \u00b7 outbox 9 \u00b7 last delivery 23:59:59Z failed"},
    };
    for (const auto& c : cases) EXPECT_EQ(shipper::status_line(c.summary), c.expected);
}
