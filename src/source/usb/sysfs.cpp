// Reading sysfs with plain open/read: attribute files report a size they do not have, and the
// report descriptor is binary.
#include "source/usb/sysfs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <system_error>

#include <fmt/format.h>

namespace ampvigil::source::usb {
namespace {

constexpr std::size_t kMaxAttributeBytes = 8192;

std::optional<std::string> read_attribute(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[1024];
    while (out.size() < kMaxAttributeBytes) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

std::optional<std::string> text_attribute(const std::filesystem::path& path) {
    auto raw = read_attribute(path);
    if (!raw) return std::nullopt;
    auto begin = raw->find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return std::string{};
    auto end = raw->find_last_not_of(" \t\r\n");
    return raw->substr(begin, end - begin + 1);
}

bool present(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

// The number at the end of "hidraw12", for ordering.
unsigned node_number(const std::string& name) {
    unsigned n = 0;
    for (char c : name)
        if (c >= '0' && c <= '9') n = n * 10 + static_cast<unsigned>(c - '0');
    return n;
}

void read_usb_parent(const std::filesystem::path& hid_device, HidrawNode& node) {
    // The HID device sits under the USB interface, which sits under the USB device.
    std::filesystem::path up = hid_device;
    for (int level = 0; level < 3; ++level) {
        up /= "..";
        if (!present(up / "idVendor")) continue;
        node.vendor_id = text_attribute(up / "idVendor");
        node.product_id = text_attribute(up / "idProduct");
        node.manufacturer = text_attribute(up / "manufacturer");
        node.product = text_attribute(up / "product");
        node.serial = text_attribute(up / "serial");
        auto bus = text_attribute(up / "busnum");
        auto ports = text_attribute(up / "devpath");
        if (bus && ports && !bus->empty() && !ports->empty()) node.port_path = *bus + "-" + *ports;
        return;
    }
}

}  // namespace

std::optional<std::string> HidrawNode::vid_pid() const {
    if (!vendor_id || !product_id) return std::nullopt;
    return *vendor_id + ":" + *product_id;
}

std::vector<HidrawNode> list_hidraw(const std::filesystem::path& class_dir, const std::filesystem::path& dev_dir) {
    std::vector<HidrawNode> nodes;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(class_dir, ec)) {
        HidrawNode node;
        node.name = entry.path().filename().string();
        if (node.name.rfind("hidraw", 0) != 0) continue;
        node.dev_path = (dev_dir / node.name).string();
        const auto device = entry.path() / "device";
        auto descriptor = read_attribute(device / "report_descriptor");
        if (!descriptor) {
            node.problem = fmt::format("cannot read {}", (device / "report_descriptor").string());
        } else {
            node.descriptor.assign(descriptor->begin(), descriptor->end());
            read_usb_parent(device, node);
        }
        nodes.push_back(std::move(node));
    }
    std::sort(nodes.begin(), nodes.end(),
              [](const HidrawNode& a, const HidrawNode& b) { return node_number(a.name) < node_number(b.name); });
    return nodes;
}

bool usable_serial(const std::optional<std::string>& serial) {
    if (!serial) return false;
    return std::any_of(serial->begin(), serial->end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) && c != '0';
    });
}

}  // namespace ampvigil::source::usb
