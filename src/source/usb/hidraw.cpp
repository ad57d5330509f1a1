// hidraw ioctls. Errors carry the system's words; a vanished device answers ENODEV (or EIO
// while the kernel tears it down), which gone() recognises by its message.
#include "source/usb/hidraw.hpp"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace ampvigil::source::usb {
namespace {

// Wraps one open hidraw node: feature and input reports through ioctls, interrupt and output
// reports through read, write and poll. open() gives the file descriptor to a Hidraw, its sole
// owner; a move leaves -1 behind, which the destructor skips. Once the node is open, failed system
// calls go through system_error(), which words each lost device with this same text so that gone()
// can find it. A call interrupted by a signal is repeated, not reported.
constexpr const char* kGone = "device is gone";

Error system_error(const char* what, int err) {
    // Only these two codes count as a lost device here. Callers that take EIO as an unplug pass
    // ENODEV in its place.
    if (err == ENODEV || err == ESHUTDOWN) return Error(kGone).context(what);
    return Error(std::strerror(err)).context(what);
}

// The longest report the kernel passes (HID_MAX_BUFFER_SIZE).
constexpr std::size_t kMaxReport = 16384;

}  // namespace

Result<Hidraw> Hidraw::open(const std::string& dev_path) {
    // O_NONBLOCK lets pending_input() end with EAGAIN on an empty queue instead of hanging;
    // O_CLOEXEC keeps the node from being inherited by programs the process executes.
    const int fd = ::open(dev_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) return Hidraw(fd);
    return Error(refusal(dev_path, errno));
}

std::string Hidraw::refusal(const std::string& dev_path, int err) {
    if (err == EACCES)
        return fmt::format("{}: permission denied; the package's udev rule gives the nodes of UPSes to the "
                           "ampvigil group: replug the UPS or run `udevadm trigger --subsystem-match=hidraw` "
                           "as root, and run the agent as the ampvigil user",
                           dev_path);
    if (err == EPERM)
        return fmt::format("{}: permission denied by the device policy of the service the agent runs in: systemd "
                           "fixed it when the service started, before the kernel's hidraw driver was loaded; "
                           "restart the service (`systemctl restart ampvigil` as root): a replug or `udevadm "
                           "trigger` does not help",
                           dev_path);
    return fmt::format("{}: {}", dev_path, std::strerror(err));
}

Hidraw::Hidraw(Hidraw&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Hidraw& Hidraw::operator=(Hidraw&& other) noexcept {
    // Without this test, a self-assignment would close the descriptor and then keep its stale
    // number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Hidraw::~Hidraw() {
    if (fd_ >= 0) ::close(fd_);
}

Result<std::vector<std::uint8_t>> Hidraw::get_feature(std::uint8_t report_id, std::size_t length) {
    // A length of 0 would leave no room for the id written to buf[0].
    if (length == 0 || length > kMaxReport) return Error(fmt::format("report length {} out of range", length));
    std::vector<std::uint8_t> buf(length, 0);
    // The kernel reads the wanted report's id from the first byte of the same buffer it then
    // fills.
    buf[0] = report_id;
    int n;
    do n = ::ioctl(fd_, HIDIOCGFEATURE(static_cast<unsigned>(length)), buf.data());
    while (n < 0 && errno == EINTR);
    if (n < 0) return system_error("reading a feature report", errno);
    // The answer may be shorter than asked; cutting to n keeps the zero fill from passing for
    // device data.
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

// Works like get_feature() but asks for an input report at once, without waiting for the device to
// send one. It depends on the build headers defining the ioctl.
Result<std::vector<std::uint8_t>> Hidraw::get_input(std::uint8_t report_id, std::size_t length) {
#ifdef HIDIOCGINPUT
    if (length == 0 || length > kMaxReport) return Error(fmt::format("report length {} out of range", length));
    std::vector<std::uint8_t> buf(length, 0);
    buf[0] = report_id;
    int n;
    do n = ::ioctl(fd_, HIDIOCGINPUT(static_cast<unsigned>(length)), buf.data());
    while (n < 0 && errno == EINTR);
    if (n < 0) return system_error("reading an input report", errno);
    buf.resize(static_cast<std::size_t>(n));
    return buf;
#else
    (void)report_id;
    (void)length;
    return Error("reading an input report: not supported by this kernel's headers");
#endif
}

Status Hidraw::set_feature(std::span<const std::uint8_t> report) {
    if (report.empty() || report.size() > kMaxReport) return Error("report length out of range");
    // The ioctl is declared as reading and writing its buffer, while the caller's span is const,
    // so it gets a copy.
    std::vector<std::uint8_t> buf(report.begin(), report.end());
    int n;
    do n = ::ioctl(fd_, HIDIOCSFEATURE(static_cast<unsigned>(buf.size())), buf.data());
    while (n < 0 && errno == EINTR);
    if (n < 0) return system_error("writing a feature report", errno);
    return {};
}

Result<std::vector<std::vector<std::uint8_t>>> Hidraw::pending_input(std::size_t max_length) {
    std::vector<std::vector<std::uint8_t>> reports;
    // Clamped to 1 through 16384: a max_length of 0 becomes 1, so the buffer is never empty.
    std::vector<std::uint8_t> buf(std::min(std::max<std::size_t>(max_length, 1), kMaxReport));
    // hidraw keeps at most 64 reports per open node; more than that cannot be waiting.
    for (int i = 0; i < 64; ++i) {
        // One read returns one report, so the reports need no splitting.
        const ssize_t n = ::read(fd_, buf.data(), buf.size());
        if (n > 0) {
            reports.emplace_back(buf.begin(), buf.begin() + n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // An empty queue is the normal end and returns what was collected. Other errors below drop
        // those reports and return only the error.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n == 0) break;
        // A node whose device was unplugged answers reads with EIO.
        return system_error("reading input reports", errno == EIO ? ENODEV : errno);
    }
    return reports;
}

Status Hidraw::write_output(std::span<const std::uint8_t> report) {
    if (report.empty() || report.size() > kMaxReport) return Error("report length out of range");
    ssize_t n;
    do n = ::write(fd_, report.data(), report.size());
    while (n < 0 && errno == EINTR);
    // EIO counts as unplugged here and in pending_input(); the feature and input ioctls pass it on
    // unchanged.
    if (n < 0) return system_error("writing an output report", errno == EIO ? ENODEV : errno);
    if (static_cast<std::size_t>(n) != report.size()) return Error("writing an output report: cut short");
    return {};
}

Result<bool> Hidraw::wait_input(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    int n;
    // A negative timeout would make poll wait without limit, so it is raised to 0, which returns
    // at once.
    do n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(limit.count(), 0)));
    while (n < 0 && errno == EINTR);
    if (n < 0) return system_error("waiting for input reports", errno);
    // A hang-up counts as gone only when no input is waiting; with POLLIN also set the result is
    // true, so the last reports can still be read.
    if (n > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (p.revents & POLLIN) == 0)
        return system_error("waiting for input reports", ENODEV);
    return n > 0;
}

bool Hidraw::gone(const Error& error) {
    // Searches the whole chain because the context added on the way up wraps the original message.
    for (const auto& m : error.chain())
        if (m == kGone) return true;
    return false;
}

}  // namespace ampvigil::source::usb
