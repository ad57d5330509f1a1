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

// Stops reading an attribute that never ends. The limit is tested before each read, so the result
// can exceed it by less than one buffer.
constexpr std::size_t kMaxAttributeBytes = 8192;

// Absent means the file could not be opened. A read error later ends the loop and returns the
// bytes gathered so far, which may be none.
std::optional<std::string> read_attribute(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[1024];
    while (out.size() < kMaxAttributeBytes) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // A read interrupted by a signal has failed without reaching the end, so it is tried
        // again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// Strips the newline sysfs puts after a value. An attribute that holds only blanks gives an empty
// string, which callers can tell from an absent one.
std::optional<std::string> text_attribute(const std::filesystem::path& path) {
    auto raw = read_attribute(path);
    if (!raw) return std::nullopt;
    auto begin = raw->find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return std::string{};
    auto end = raw->find_last_not_of(" \t\r\n");
    return raw->substr(begin, end - begin + 1);
}

// The error code overload reports a failed lookup as false instead of throwing.
bool present(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

// The number at the end of "hidraw12", for ordering.
unsigned node_number(const std::string& name) {
    // Numeric order puts hidraw2 before hidraw10, which comparing the names as text would not.
    unsigned n = 0;
    for (char c : name)
        if (c >= '0' && c <= '9') n = n * 10 + static_cast<unsigned>(c - '0');
    return n;
}

void read_usb_parent(const std::filesystem::path& hid_device, HidrawNode& node) {
    // The HID device sits under the USB interface, which sits under the USB device.
    std::filesystem::path up = hid_device;
    // Each step appends ".." and leaves it to the kernel to resolve, after it has followed the
    // "device" link. Normalising the path as text would cancel ".." against "device" and lead back
    // into the class directory. The first level that has idVendor is taken as the USB device; a
    // node with none within three levels keeps its USB fields absent.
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
        // Bus 1 with device path 2.3 gives "1-2.3", the name sysfs uses for the device. It is left
        // absent unless both parts are there.
        if (bus && ports && !bus->empty() && !ports->empty()) node.port_path = *bus + "-" + *ports;
        return;
    }
}

}  // namespace

// Joins the ids as sysfs prints them, such as "051d:0002"; with either one absent there is no
// result.
std::optional<std::string> HidrawNode::vid_pid() const {
    if (!vendor_id || !product_id) return std::nullopt;
    return *vendor_id + ":" + *product_id;
}

std::vector<HidrawNode> list_hidraw(const std::filesystem::path& class_dir, const std::filesystem::path& dev_dir) {
    std::vector<HidrawNode> nodes;
    std::error_code ec;
    // A class directory that cannot be opened yields an empty list, because the error code turns
    // the iterator into an end iterator.
    for (const auto& entry : std::filesystem::directory_iterator(class_dir, ec)) {
        HidrawNode node;
        node.name = entry.path().filename().string();
        if (node.name.rfind("hidraw", 0) != 0) continue;
        node.dev_path = (dev_dir / node.name).string();
        const auto device = entry.path() / "device";
        auto descriptor = read_attribute(device / "report_descriptor");
        if (!descriptor) {
            // The node is still listed, with the reason and without its USB details, so the caller
            // can report it.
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

// Rejects serials made only of zeros and punctuation, which cannot tell two units apart: "0000"
// and "00-00" fail, while "000A1" passes.
bool usable_serial(const std::optional<std::string>& serial) {
    if (!serial) return false;
    return std::any_of(serial->begin(), serial->end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) && c != '0';
    });
}

namespace {

// Vendors whose USB UPSes present a HID Power Device interface (or a HID-wrapped serial bridge).
constexpr std::string_view kUpsVendors[] = {"051d", "0463", "0764", "09ae", "06da", "10af", "0d9f", "0665", "1cb0", "2e66"};

// Looks for UPS as a word of its own, in either case. "Back-UPS ES" and "UPS2" match, as only
// letters count as part of the word; "Upstream hub" and "Groups" do not.
bool names_a_ups(const std::optional<std::string>& text) {
    if (!text) return false;
    std::string upper(*text);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto at = upper.find("UPS");
    if (at == std::string::npos) return false;
    const bool starts = at == 0 || !std::isalpha(static_cast<unsigned char>(upper[at - 1]));
    const bool ends = at + 3 == upper.size() || !std::isalpha(static_cast<unsigned char>(upper[at + 3]));
    return starts && ends;
}

}  // namespace

// Lists likely UPSes with a HID interface that usbhid does not drive, at most once per device,
// along with the driver that has it.
std::vector<HeldUsbUps> usb_upses_held_elsewhere(const std::filesystem::path& devices_dir) {
    std::vector<HeldUsbUps> held;
    std::error_code ec;
    std::vector<std::filesystem::path> interfaces;
    // Names with a colon are interfaces, such as "1-2:1.0"; the part before the colon names their
    // device, here "1-2". Sorting makes the result independent of directory order.
    for (const auto& entry : std::filesystem::directory_iterator(devices_dir, ec))
        if (entry.path().filename().string().find(':') != std::string::npos) interfaces.push_back(entry.path());
    std::sort(interfaces.begin(), interfaces.end());
    std::vector<std::string> seen;
    for (const auto& interface : interfaces) {
        // 03 is the USB class code for HID. An absent attribute compares unequal, so an interface
        // whose class cannot be read is skipped as well.
        if (text_attribute(interface / "bInterfaceClass") != "03") continue;
        const std::string name = interface.filename().string();
        const std::string device_name = name.substr(0, name.find(':'));
        if (std::find(seen.begin(), seen.end(), device_name) != seen.end()) continue;
        const std::filesystem::path device = devices_dir / device_name;
        auto vendor = text_attribute(device / "idVendor");
        auto product_id = text_attribute(device / "idProduct");
        if (!vendor || !product_id) continue;
        auto product = text_attribute(device / "product");
        // The vendor table is matched as text, so its entries must keep the lower-case, four-digit
        // form sysfs uses.
        const bool ups_vendor = std::find(std::begin(kUpsVendors), std::end(kUpsVendors), *vendor) != std::end(kUpsVendors);
        // Other vendors are still considered when the product or manufacturer text names a UPS.
        if (!ups_vendor && !names_a_ups(product) && !names_a_ups(text_attribute(device / "manufacturer"))) continue;
        std::string driver = "none";
        // The driver link points at the driver's directory, whose last part is its name. No link
        // means no driver is bound, and "none" stays.
        const auto link = std::filesystem::read_symlink(interface / "driver", ec);
        if (!ec) driver = link.filename().string();
        if (driver == "usbhid") continue;
        // Marked only once listed, so an interface passed over above does not stop a later one of
        // the same device from being considered.
        seen.push_back(device_name);
        held.push_back({*vendor + ":" + *product_id, product, driver});
    }
    return held;
}

}  // namespace ampvigil::source::usb
