// ups_emulator: runs a program with emulated USB UPSes on hidraw (umockdev), and lets a test or
// the demo change their values, unplug and replug them while it runs.
//
//   ups_emulator [--ups SPEC]... -- PROGRAM [ARG]...
//   SPEC: line-interactive|nested|mouse|malformed|q1-bridge, then optional ",serial=TEXT",
//         ",port=1.2" and ",hang" (every feature request takes 5 s, as a hung UPS makes the
//         kernel wait); q1-bridge is a Q1 unit behind a 0665:5161 USB-serial bridge
//
// Commands on standard input, one a line; each is answered with one line on standard output
// ("ok", a number, or "error: ..."). The program's standard output goes to standard error so
// that standard output carries only answers.
//   set UPS NAME RAW      raw value of a named field (see kNames)
//   unplug UPS | replug UPS
//   plug SPEC             answers the new UPS's index
//   feature UPS NAME      the raw value a command wrote (audible_alarm, test)
//   writes UPS            how many feature reports were written
//   node UPS              its /dev node
//   q1 UPS COMMAND REPLY  a bridged unit's reply to a command ("q1 0 Q1 (000.0 ...")
//   q1-received UPS       the commands a bridged unit received, separated by commas
// SIGINT and SIGTERM are passed on to the program; the emulator ends with the program's status.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "emulated_ups.hpp"
#include "source/usb/usages.hpp"
#include "ups_descriptors.hpp"

using namespace ampvigil;
using namespace ampvigil::source::usb;
using namespace ampvigil::source::usb::usages;
using ampvigil::testing::UpsModel;
using ampvigil::testing::UsbTestbed;

namespace {

struct Name {
    const char* name;
    Usage usage;
    Usage under;
};
const Name kNames[] = {
    {"charge", kRemainingCapacity, 0},     {"runtime", kRunTimeToEmpty, 0},
    {"battery_voltage", kVoltage, 0},      {"temperature", kTemperature, 0},
    {"input_voltage", kVoltage, kInput},   {"input_frequency", kFrequency, kInput},
    {"output_voltage", kVoltage, kOutput}, {"output_frequency", kFrequency, kOutput},
    {"load", kPercentLoad, 0},             {"ac_present", kAcPresent, 0},
    {"charging", kCharging, 0},            {"discharging", kDischarging, 0},
    {"low_battery", kBelowRemainingCapacityLimit, 0}, {"replace", kNeedReplacement, 0},
    {"overload", kOverload, 0},            {"battery_present", kBatteryPresent, 0},
    {"shutdown_imminent", kShutdownImminent, 0}, {"audible_alarm", kAudibleAlarmControl, 0},
    {"test", kTest, 0},
};

const Name* find_name(const std::string& name) {
    for (const auto& n : kNames)
        if (name == n.name) return &n;
    return nullptr;
}

bool parse_spec(const std::string& spec, UpsModel& out) {
    std::stringstream in(spec);
    std::string part;
    std::getline(in, part, ',');
    std::optional<std::string> serial;
    std::optional<std::string> port;
    std::string option;
    bool hang = false;
    while (std::getline(in, option, ',')) {
        if (option == "hang")
            hang = true;
        else if (option.rfind("serial=", 0) == 0)
            serial = option.substr(7);
        else if (option.rfind("port=", 0) == 0)
            port = option.substr(5);
        else
            return false;
    }
    if (part == "line-interactive") {
        out = testing::line_interactive_model(serial, port.value_or("1"));
    } else if (part == "nested") {
        out = testing::nested_converter_model(serial, port.value_or("2"));
    } else if (part == "q1-bridge") {
        out = testing::q1_bridge_model(port.value_or("3"));
        out.serial = serial;
    } else if (part == "mouse" || part == "malformed") {
        out = UpsModel{};
        out.descriptor = part == "mouse" ? testing::kMouse : std::vector<std::uint8_t>{0x05, 0x84, 0x09, 0x04, 0xA1};
        out.vendor_id = "fff9";
        out.product = part;
        out.serial = serial;
        out.port = port.value_or("9");
    } else {
        return false;
    }
    if (hang) out.feature_delay = std::chrono::seconds(5);
    return true;
}

std::mutex g_mutex;
UsbTestbed* g_testbed = nullptr;
std::vector<bool> g_is_ups;
std::atomic<pid_t> g_child{0};

int plug(const UpsModel& model, bool ups) {
    const int index = g_testbed->plug(model);
    g_is_ups.push_back(ups);
    if (ups) g_testbed->start_values(index);
    return index;
}

std::string run_command(const std::string& line) {
    std::stringstream in(line);
    std::string verb;
    in >> verb;
    std::lock_guard lock(g_mutex);
    try {
        if (verb == "plug") {
            std::string spec;
            in >> spec;
            UpsModel model;
            if (!parse_spec(spec, model)) return "error: bad spec";
            return std::to_string(plug(model, spec.rfind("line-interactive", 0) == 0 || spec.rfind("nested", 0) == 0));
        }
        int ups = -1;
        in >> ups;
        if (ups < 0 || static_cast<std::size_t>(ups) >= g_is_ups.size()) return "error: no such UPS";
        if (verb == "unplug") return g_testbed->unplug(ups), "ok";
        if (verb == "replug") return g_testbed->replug(ups), "ok";
        if (verb == "writes") return std::to_string(g_testbed->feature_writes(ups));
        if (verb == "node") return g_testbed->node(ups);
        if (verb == "q1-received") {
            std::string out;
            for (const auto& c : g_testbed->q1_received(ups)) out += (out.empty() ? "" : ",") + c;
            return out.empty() ? "-" : out;
        }
        if (verb == "q1") {
            std::string command, reply;
            in >> command;
            std::getline(in >> std::ws, reply);
            g_testbed->set_q1_reply(ups, command, reply + "\r");
            return "ok";
        }
        std::string name;
        in >> name;
        const Name* n = find_name(name);
        if (!n) return "error: unknown name";
        if (verb == "feature") {
            auto v = g_testbed->feature_value(ups, n->usage);
            return v ? std::to_string(*v) : "error: no such feature";
        }
        if (verb == "set") {
            long long raw = 0;
            if (!(in >> raw)) return "error: no value";
            g_testbed->set(ups, n->usage, n->under, raw);
            return "ok";
        }
    } catch (const std::exception& e) {
        return std::string("error: ") + e.what();
    }
    return "error: unknown command";
}

void forward(int signal) {
    if (pid_t child = g_child.load(); child > 0) ::kill(child, signal);
}

}  // namespace

int main(int argc, char** argv) {
    // umockdev removes an unplugged device's files correctly only in a process that runs under
    // its preload library too: start again under it (a sanitizer build must tolerate it first).
    if (!UsbTestbed::preloaded()) {
        std::string preload = "libumockdev-preload.so.0";
        if (const char* old = std::getenv("LD_PRELOAD"); old && *old) preload = preload + ":" + old;
        ::setenv("LD_PRELOAD", preload.c_str(), 1);
        std::string asan = "verify_asan_link_order=0";
        if (const char* old = std::getenv("ASAN_OPTIONS"); old && *old) asan = asan + ":" + old;
        ::setenv("ASAN_OPTIONS", asan.c_str(), 1);
        ::execv("/proc/self/exe", argv);
        std::fprintf(stderr, "ups_emulator: cannot start again under umockdev: %s\n", std::strerror(errno));
        return 2;
    }
    std::vector<UpsModel> models;
    std::vector<bool> kinds;
    int i = 1;
    for (; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg == "--ups" && i + 1 < argc) {
            UpsModel m;
            std::string spec = argv[++i];
            if (!parse_spec(spec, m)) {
                std::fprintf(stderr, "ups_emulator: bad UPS spec '%s'\n", spec.c_str());
                return 2;
            }
            models.push_back(m);
            kinds.push_back(spec.rfind("line-interactive", 0) == 0 || spec.rfind("nested", 0) == 0);
            continue;
        }
        std::fprintf(stderr, "usage: ups_emulator [--ups SPEC]... -- PROGRAM [ARG]...\n");
        return 2;
    }
    if (i >= argc) {
        std::fprintf(stderr, "ups_emulator: no program to run\n");
        return 2;
    }

    UsbTestbed testbed;
    g_testbed = &testbed;
    for (std::size_t k = 0; k < models.size(); ++k) plug(models[k], kinds[k]);

    // This process runs under the preload library already; the program inherits it.
    for (const auto& [key, value] : testbed.child_environment())
        if (key != "LD_PRELOAD") ::setenv(key.c_str(), value.c_str(), 1);
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        ::execvp(argv[i], argv + i);
        std::fprintf(stderr, "ups_emulator: cannot run %s: %s\n", argv[i], std::strerror(errno));
        ::_exit(127);
    }
    g_child = child;
    struct sigaction sa {};
    sa.sa_handler = forward;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);

    std::thread([] {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line.empty()) continue;
            std::string answer = run_command(line);
            std::cout << answer << std::endl;
        }
    }).detach();

    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(g_mutex);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::cout.flush();
    // Leaves the testbed's files behind only if the process is killed before this point.
    testbed.~UsbTestbed();
    ::_exit(code);
}
