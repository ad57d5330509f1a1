// The udev rule gives a hidraw node to the service's group when this says the node is a UPS: the
// same test the usb source applies, so a UPS the agent would read is never left root's.
#include "shipper/is_ups.hpp"

#include <cstdint>
#include <cstdio>

#include "source/usb/descriptor.hpp"
#include "util/fs.hpp"

namespace ampvigil::shipper {

int is_ups_exit_status(const std::filesystem::path& descriptor) {
    auto bytes = util::read_regular_file(descriptor, source::usb::kMaxDescriptorBytes);
    if (!bytes) {
        std::fputs(std::move(bytes).error().context("reading " + descriptor.string()).render().c_str(), stderr);
        return 2;
    }
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
    return source::usb::describes_ups({data, bytes->size()}) ? 0 : 1;
}

}  // namespace ampvigil::shipper
