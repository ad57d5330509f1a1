// The service manager's notification datagrams, received on a socket of our own.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "util/notify.hpp"

using ampvigil::util::ServiceNotifier;

namespace {

// A bound Unix datagram socket: a path, or a name in the abstract namespace ("@name").
class Listener {
public:
    // Needs a non-empty address that fits in sun_path. A constructor cannot use ASSERT, so a
    // failed bind is kept in bound_ for the test to check.
    explicit Listener(const std::string& address) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        address.copy(addr.sun_path, address.size());
        // Linux marks an abstract name by a leading zero byte, for which "@" is only the written
        // form.
        if (address[0] == '@') addr.sun_path[0] = '\0';
        // The length covers exactly the bytes of the address. In an abstract name trailing zeros
        // count, so passing the size of the whole structure would bind a different name.
        const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0;
        // With this limit a datagram that never arrives gives "<nothing>" after two seconds
        // instead of hanging the test.
        timeval tv{2, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Listener() { ::close(fd_); }
    bool bound() const { return bound_; }
    std::string receive() const {
        char buf[512];
        const auto n = ::recv(fd_, buf, sizeof buf, 0);
        return n < 0 ? std::string("<nothing>") : std::string(buf, static_cast<std::size_t>(n));
    }

private:
    int fd_ = -1;
    bool bound_ = false;
};

}  // namespace

TEST(ServiceNotifier, SendsToAPathOrAnAbstractName) {
    // The process id keeps test runs at the same time from sharing a path or an abstract name.
    const auto dir = std::filesystem::temp_directory_path() / ("av-notify-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string addresses[] = {(dir / "notify.sock").string(),
                                     "@av-notify-test-" + std::to_string(::getpid())};
    for (const auto& address : addresses) {
        // Bound before anything is sent, since a datagram needs an existing receiver. The socket
        // then queues it, so one thread can send first and receive afterwards.
        Listener listener(address);
        ASSERT_TRUE(listener.bound()) << address;
        ServiceNotifier notifier(address, std::nullopt);
        ASSERT_TRUE(notifier.active());
        notifier.ready();
        EXPECT_EQ(listener.receive(), "READY=1") << address;
        // A line break in the text cannot smuggle in another assignment.
        notifier.status("2/2 UPS answering\nREADY=1");
        EXPECT_EQ(listener.receive(), "STATUS=2/2 UPS answering READY=1") << address;
        notifier.stopping();
        EXPECT_EQ(listener.receive(), "STOPPING=1") << address;
    }
    // Closing the listener does not delete its socket file, so the directory is removed with its
    // contents.
    std::filesystem::remove_all(dir);
}

TEST(ServiceNotifier, InertOrUnusableAddressesSendNothing) {
    EXPECT_FALSE(ServiceNotifier().active());
    EXPECT_FALSE(ServiceNotifier().send("READY=1"));
    EXPECT_FALSE(ServiceNotifier("relative/path", std::nullopt).send("READY=1"));
    EXPECT_FALSE(ServiceNotifier("/nonexistent-dir/notify.sock", std::nullopt).send("READY=1"));
    // At 201 characters this path is longer than sun_path, which holds 108 bytes on Linux.
    EXPECT_FALSE(ServiceNotifier("/" + std::string(200, 'x'), std::nullopt).send("READY=1"));
}
