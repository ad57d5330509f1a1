// SNMPv3 test peers: net-snmp's agent with USM users, restartable on the same port and the same
// persistent state (a restart keeps the engine id and counts one more engine boot).
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "snmp_test_support.hpp"

namespace snmp_test {

// A USM user as the agent knows it. auth "" means no authentication, priv "" no privacy;
// `access` is the least security level the agent grants for reading ("noauth", "auth", "priv").
struct AgentUser {
    std::string name;
    std::string auth;  // "MD5", "SHA", "SHA-256"
    std::string auth_pass;
    std::string priv;  // "DES", "AES"
    std::string priv_pass;
    std::string access = "noauth";
};

class SnmpdV3 {
public:
    // port 0: a free one.
    SnmpdV3(const std::string& sysname, const std::string& values_fixture, std::vector<AgentUser> users,
            std::uint16_t port = 0)
        : sysname_(sysname), users_(std::move(users)) {
        port_ = port ? port : free_udp_port();
        fs::create_directories(state_dir());
        fs::copy_file(fixture_dir() / values_fixture, dir_.path() / "values.txt");
        start();
    }
    std::uint16_t port() const { return port_; }
    void stop() { child_.stop(); }
    // Starts again with the same engine (its boot counter goes up).
    void restart() {
        stop();
        start();
    }
    // Starts again as a new engine (fresh persistent state) with these users.
    void replace(std::vector<AgentUser> users) {
        stop();
        users_ = std::move(users);
        fs::remove_all(state_dir());
        fs::create_directories(state_dir());
        start();
    }

private:
    fs::path state_dir() const { return dir_.path() / "state"; }
    void start() {
        const auto conf = dir_.path() / "snmpd.conf";
        std::ofstream out(conf, std::ios::trunc);
        out << "agentaddress udp:127.0.0.1:" << port_ << "\n"
            << "rocommunity public 127.0.0.1\n"
            << "sysName " << sysname_ << "\n"
            << "sysDescr net-snmp test agent\n"
            << "pass_persist .1.3.6.1.2.1.33 /usr/bin/python3 " << (fixture_dir() / "upsmib_pass.py").string() << " "
            << (dir_.path() / "values.txt").string() << "\n";
        for (const auto& u : users_) {
            out << "createUser " << u.name;
            if (!u.auth.empty()) out << " " << u.auth << " \"" << u.auth_pass << "\"";
            if (!u.priv.empty()) out << " " << u.priv << " \"" << u.priv_pass << "\"";
            out << "\nrouser " << u.name << " " << u.access << "\n";
        }
        out.close();
        // The configuration is found through the search path rather than -C -c, so that the
        // agent also reads its persistent state back: engine id and boot counter survive.
        child_ = Child({"/usr/sbin/snmpd", "-f", "-Lf", "/dev/null", "-p", (dir_.path() / "snmpd.pid").string()},
                       {"MIBS=", "MIBDIRS=", "SNMPCONFPATH=" + dir_.path().string(),
                        "SNMP_PERSISTENT_DIR=" + state_dir().string(), "HOME=" + dir_.path().string()});
        if (!wait_until_answering(port_, "public", std::chrono::seconds(30)))
            throw std::runtime_error("snmpd did not come up");
    }

    TempDir dir_;
    std::string sysname_;
    std::vector<AgentUser> users_;
    std::uint16_t port_ = 0;
    Child child_;
};

}  // namespace snmp_test

namespace snmp_test {

// snmpsim with one engine and one USM user in front of its data files; a v3 client selects the
// file with the context name (the file name without ".snmprec"). v2c is served as well.
class SnmpSimV3 {
public:
    struct User {
        std::string name, auth_proto, auth_key, priv_proto, priv_key;
    };
    void add_fixture(const std::string& name) { sim_.add_fixture(name); }
    void start(const User& user, const std::string& ready_community) {
        std::vector<std::string> options{"--v3-engine-id=8000000001020304", "--v3-user=" + user.name};
        if (!user.auth_proto.empty()) {
            options.push_back("--v3-auth-key=" + user.auth_key);
            options.push_back("--v3-auth-proto=" + user.auth_proto);
        }
        if (!user.priv_proto.empty()) {
            options.push_back("--v3-priv-key=" + user.priv_key);
            options.push_back("--v3-priv-proto=" + user.priv_proto);
        }
        sim_.start(ready_community, 0, {}, options);
    }
    std::uint16_t port() const { return sim_.port(); }

private:
    SnmpSim sim_;
};

}  // namespace snmp_test
