// What the agent says when a hidraw node cannot be opened: the fix that helps in each case.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "source/usb/hidraw.hpp"

using ampvigil::source::usb::Hidraw;

TEST(HidrawRefusal, EachCauseGetsTheFixThatHelps) {
    const struct {
        int err;
        const char* says;
        const char* not_said;  // advice that would not help
    } cases[] = {
        // The node's owner and mode refuse the user: the udev rule was not applied to it.
        {EACCES, "udevadm trigger --subsystem-match=hidraw", "restart"},
        // The file lets the user in, the service's device policy does not: only a restart helps.
        {EPERM, "restart the service (`systemctl restart ampvigil` as root)", "replug the UPS or"},
        {ENOENT, "No such file or directory", "udevadm"},
    };
    for (const auto& c : cases) {
        const std::string text = Hidraw::refusal("/dev/hidraw3", c.err);
        EXPECT_EQ(text.rfind("/dev/hidraw3: ", 0), 0u) << text;
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        EXPECT_EQ(text.find(c.not_said), std::string::npos) << text;
    }
}
