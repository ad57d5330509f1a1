// The cloud emulator (tools/cloud-emulator) as a child process, for tests that need a real
// cloud over TLS. Its control interface is driven with plain blocking libcurl calls.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <cstdlib>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include "test_support.hpp"
#include "util/json.hpp"

namespace ampvigil::testing {

// Whether the emulator can run here (Debian's python3 and the openssl tool).
inline std::optional<std::string> cloud_emulator_missing() {
    if (::access("/usr/bin/python3", X_OK) != 0) return "/usr/bin/python3 is not installed";
    if (std::system("openssl version >/dev/null 2>&1") != 0) return "the openssl tool is not installed";
    return std::nullopt;
}

// Skips the current test when the emulator cannot run here, except under CI, where a missing
// peer is a broken set-up and fails the test instead.
#define AMPVIGIL_REQUIRE_CLOUD_EMULATOR()                                                  \
    do {                                                                                   \
        if (auto missing_ = ::ampvigil::testing::cloud_emulator_missing()) {               \
            if (std::getenv("CI")) FAIL() << "cloud emulator unavailable: " << *missing_;  \
            GTEST_SKIP() << "cloud emulator unavailable: " << *missing_;                   \
        }                                                                                  \
    } while (0)

// The repository root: from the build definition, or else from where this header lives.
inline std::string source_dir() {
#ifdef AMPVIGIL_SOURCE_DIR
    return AMPVIGIL_SOURCE_DIR;
#else
    return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().string();
#endif
}

class CloudEmulator {
public:
    // `args` are extra command-line options, e.g. {"--agent", "agent-1:client-1:secret-1"}.
    explicit CloudEmulator(std::vector<std::string> args = {}) {
        const std::string script = source_dir() + "/tools/cloud-emulator/cloud_emulator.py";
        std::vector<std::string> argv = {"/usr/bin/python3", script, "--port", "0", "--state-dir", dir_.path().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // no orphaned emulator when a test crashes
            std::vector<char*> cargv;
            for (auto& a : argv) cargv.push_back(a.data());
            cargv.push_back(nullptr);
            ::execv(cargv[0], cargv.data());
            ::_exit(127);
        }
        const auto info_path = dir_ / "emulator.json";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!std::filesystem::exists(info_path)) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                throw std::runtime_error("cloud emulator exited early");
            }
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                pid_ = -1;
                throw std::runtime_error("cloud emulator did not start");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        auto info = json::parse_value(read_text(info_path));
        if (!info) throw std::runtime_error("unreadable emulator.json");
        url_ = (*info)["url"].get<std::string>();
        if ((*info)["ca_file"].is_string()) ca_file_ = (*info)["ca_file"].get<std::string>();
        if ((*info)["signing_public_key"].is_string()) public_key_ = (*info)["signing_public_key"].get<std::string>();
        root_url_ = url_.substr(0, url_.size() - (*info)["path_prefix"].get<std::string>().size());
    }

    ~CloudEmulator() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }

    CloudEmulator(const CloudEmulator&) = delete;
    CloudEmulator& operator=(const CloudEmulator&) = delete;

    const std::string& url() const { return url_; }
    const std::string& ca_file() const { return ca_file_; }
    const std::filesystem::path& state_dir() const { return dir_.path(); }
    // Base64 Ed25519 key that verifies the commands the emulator queues.
    const std::string& signing_public_key() const { return public_key_; }

    // One control request ("GET", "requests"); the reply as a generic tree.
    json::Value control(const std::string& method, const std::string& name, const json::Value& body = nullptr) {
        CURL* h = curl_easy_init();
        std::string reply;
        std::string payload = body.is_null() ? "" : json::write_compact(body);
        const std::string url = root_url_ + "/_control/" + name;
        curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
        if (!ca_file_.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file_.c_str());
        if (!payload.empty()) curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.c_str());
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
            static_cast<std::string*>(u)->append(d, s * n);
            return s * n;
        });
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
        CURLcode rc = curl_easy_perform(h);
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        curl_slist_free_all(headers);
        curl_easy_cleanup(h);
        if (rc != CURLE_OK || status != 200) {
            throw std::runtime_error("control " + method + " " + name + " failed: " + reply);
        }
        auto value = json::parse_value(reply);
        if (!value) throw std::runtime_error("control reply is not JSON: " + reply);
        return *value;
    }

    // Injects a failure into the next request(s) to `path`; see cloud_emulator_control.py.
    void fault(const std::string& path, json::Value action) {
        action["path"] = path;
        control("POST", "faults", action);
    }
    void clear_faults() { control("DELETE", "faults"); }
    json::Value requests() { return control("GET", "requests"); }
    void clear_requests() { control("DELETE", "requests"); }
    json::Value stats() { return control("GET", "stats"); }
    void reset_stats() { control("POST", "reset-stats"); }

private:
    TempDir dir_;
    pid_t pid_ = -1;
    std::string url_;
    std::string root_url_;
    std::string ca_file_;
    std::string public_key_;
};

}  // namespace ampvigil::testing
