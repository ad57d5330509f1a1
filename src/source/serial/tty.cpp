// termios and file locking for a UPS's port.
#include "source/serial/tty.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace ampvigil::source::serial {
namespace {

struct Rate {
    std::uint32_t baud;
    speed_t speed;
};
constexpr Rate kRates[] = {{1200, B1200},   {2400, B2400},   {4800, B4800},   {9600, B9600},
                           {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}};

constexpr const char* kGroupFix =
    "the port's group (usually dialout) may open it: the package's service unit runs the agent with "
    "SupplementaryGroups=dialout; run by hand, add the user to that group (`usermod -aG dialout USER`, then log in "
    "again)";

Error open_error(const std::string& path, int err) {
    switch (err) {
        case ENOENT:
            return Error(fmt::format("{}: no such port: check the cable and the path (a /dev/serial/by-id/ path stays "
                                     "the same across replugging and reboots)",
                                     path));
        case EACCES:
        case EPERM: return Error(fmt::format("{}: permission denied: {}", path, kGroupFix));
        case EBUSY:
            return Error(fmt::format("{}: busy: another program holds the port (a getty, ModemManager or another UPS "
                                     "daemon); stop it or give the agent another port",
                                     path));
        case ENXIO:
        case ENODEV: return Error(fmt::format("{}: no device behind the port (unplugged?)", path));
        default: return Error(fmt::format("{}: {}", path, std::strerror(err)));
    }
}

// Closes the descriptor unless released.
struct Held {
    int fd;
    ~Held() {
        if (fd >= 0) ::close(fd);
    }
    int release() {
        const int out = fd;
        fd = -1;
        return out;
    }
};

}  // namespace

Result<int> open_tty(const std::string& path, std::uint32_t baud) {
    const Rate* rate = nullptr;
    for (const auto& r : kRates)
        if (r.baud == baud) rate = &r;
    if (rate == nullptr) return Error(fmt::format("{}: {} baud is not a rate this agent sets", path, baud));

    Held held{::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)};
    if (held.fd < 0) return open_error(path, errno);
    if (!::isatty(held.fd))
        return Error(fmt::format("{}: not a serial port (not a terminal device): name the tty the UPS's cable is on, "
                                 "such as /dev/ttyUSB0 or its /dev/serial/by-id/ path",
                                 path));
    // One reader per port: a second program (or a second agent) on the same line would take the
    // other's replies. The advisory lock holds for every process; TIOCEXCL keeps out those that
    // do not lock.
    if (::flock(held.fd, LOCK_EX | LOCK_NB) != 0) return open_error(path, errno == EWOULDBLOCK ? EBUSY : errno);
    (void)::ioctl(held.fd, TIOCEXCL);

    termios tio{};
    if (::tcgetattr(held.fd, &tio) != 0)
        return Error(fmt::format("{}: reading its line settings: {}", path, std::strerror(errno)));
    ::cfmakeraw(&tio);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (::cfsetispeed(&tio, rate->speed) != 0 || ::cfsetospeed(&tio, rate->speed) != 0 ||
        ::tcsetattr(held.fd, TCSANOW, &tio) != 0)
        return Error(fmt::format("{}: setting {} baud 8N1: {}", path, baud, std::strerror(errno)));
    // The interface of many UPS cables is powered from DTR, and RTS low; a line without modem
    // control lines (a pseudo-terminal) refuses these, which changes nothing.
    int dtr = TIOCM_DTR, rts = TIOCM_RTS;
    (void)::ioctl(held.fd, TIOCMBIS, &dtr);
    (void)::ioctl(held.fd, TIOCMBIC, &rts);
    ::tcflush(held.fd, TCIOFLUSH);
    return held.release();
}

bool port_gone(int error_number) {
    return error_number == EIO || error_number == ENXIO || error_number == ENODEV || error_number == EBADF;
}

}  // namespace ampvigil::source::serial
