// Wire records exchanged with the cloud. Plain values: encoding writes compact JSON with keys
// in declared order and absent optionals omitted; decoding is strict (see util/json.hpp).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/json.hpp"

namespace ampvigil::model {

// ---- wire codes: every numeric code of the protocol, named once ----------------------------

// IngestItem "kind"; the outbox keys its storage rules on it.
inline constexpr std::uint8_t kKindTelemetry = 1;  // one device's snapshot at one poll
inline constexpr std::uint8_t kKindEvent = 2;      // a status change
inline constexpr std::uint8_t kKindMetric = 3;     // one metric and its value (never produced here)

// Status event "type".
inline constexpr std::uint8_t kEventOnBattery = 1;
inline constexpr std::uint8_t kEventOnUtility = 2;
inline constexpr std::uint8_t kEventLowBattery = 3;
inline constexpr std::uint8_t kEventFault = 4;
inline constexpr std::uint8_t kEventReplaceBattery = 5;
inline constexpr std::uint8_t kEventOverload = 9;
inline constexpr std::uint8_t kEventOverloadCleared = 10;

// Status event "severity".
inline constexpr std::uint8_t kSeverityInfo = 1;  // a condition cleared
inline constexpr std::uint8_t kSeverityWarning = 2;
inline constexpr std::uint8_t kSeverityCritical = 3;

// IngestResultItem "status"; any other value is no decision (the item stays queued).
inline constexpr std::uint8_t kResultAccepted = 1;
inline constexpr std::uint8_t kResultDuplicate = 2;  // held already: as good as accepted
inline constexpr std::uint8_t kResultRejected = 3;
inline constexpr const char* kReasonUnknownDevice = "unknown_device";

// AckRequest "status".
inline constexpr std::uint8_t kAckExecuted = 3;
inline constexpr std::uint8_t kAckRejected = 4;  // rejected or failed

// DeviceDecl "source" and "identity_method".
inline constexpr std::uint8_t kDeviceSourceMock = 1;
inline constexpr std::uint8_t kDeviceSourceSnmp = 2;
inline constexpr std::uint8_t kIdentityFixed = 1;
inline constexpr std::uint8_t kIdentitySnmpSysoid = 3;
inline constexpr std::uint8_t kIdentitySnmpSysname = 5;
inline constexpr std::uint8_t kIdentitySnmpHost = 6;
// USB UPSes: known by vendor:product and serial number, or, when the serial cannot tell them
// apart (none, blanks, zeros, or one shared by several), by vendor:product and the USB port.
inline constexpr std::uint8_t kDeviceSourceUsb = 3;
inline constexpr std::uint8_t kIdentityUsbSerial = 2;
inline constexpr std::uint8_t kIdentityUsbPortPath = 4;
// UPSes read from a Network UPS Tools server (upsd): known by the server's address and the UPS's
// name on it ("nut:<ups>@<host>:<port>").
inline constexpr std::uint8_t kDeviceSourceNut = 4;
inline constexpr std::uint8_t kIdentityNutServerName = 7;
// UPSes read through apcupsd's network information server: known by the serial number apcupsd
// reports, or, without one, by the server's address.
inline constexpr std::uint8_t kDeviceSourceApcupsd = 5;
inline constexpr std::uint8_t kIdentityApcupsdSerial = 8;
inline constexpr std::uint8_t kIdentityApcupsdServer = 9;
// UPSes on serial ports: known by the port's path as configured.
inline constexpr std::uint8_t kDeviceSourceSerial = 6;
inline constexpr std::uint8_t kIdentitySerialPath = 10;

// AgentInfo "platform" and "arch": what this build reports (0 = other).
inline constexpr std::uint8_t kPlatformLinux = 2;
inline constexpr std::uint8_t kArchX86_64 = 1;
inline constexpr std::uint8_t kArchAarch64 = 2;
#if defined(__linux__)
inline constexpr std::uint8_t kPlatform = kPlatformLinux;
#else
inline constexpr std::uint8_t kPlatform = 0;
#endif
#if defined(__x86_64__)
inline constexpr std::uint8_t kArch = kArchX86_64;
#elif defined(__aarch64__)
inline constexpr std::uint8_t kArch = kArchAarch64;
#else
inline constexpr std::uint8_t kArch = 0;
#endif

// Command "type": the downlink commands; every other code is unsupported.
inline constexpr std::uint8_t kCommandBeeperEnable = 1;
inline constexpr std::uint8_t kCommandBeeperDisable = 2;
inline constexpr std::uint8_t kCommandBeeperMute = 3;
inline constexpr std::uint8_t kCommandBatteryTestQuick = 4;
inline constexpr std::uint8_t kCommandBatteryTestDeep = 5;
inline constexpr std::uint8_t kCommandBatteryTestStop = 6;

// ---- requests ------------------------------------------------------------------------------

struct AgentInfo {
    std::string hostname;
    std::uint8_t platform = 0;
    std::uint8_t arch = 0;
    std::string version;
};

struct EnrollRequest {
    std::string enrollment_code;
    AgentInfo agent;
};

struct HeartbeatAgent {
    std::string version;
    std::uint32_t buffer_depth = 0;
    std::optional<std::string> last_error;  // always written; null when absent
};

struct HeartbeatRequest {
    std::uint64_t seq = 0;
    std::string ts_device;
    HeartbeatAgent agent;
};

struct IngestItem {
    std::uint8_t kind = 0;
    std::string idempotency_key;
    std::string device_uid;
    std::string ts_device;
    std::optional<std::uint8_t> type;
    std::optional<std::uint8_t> severity;
    std::optional<json::Value> payload;
    std::optional<std::map<std::string, json::Value>> metrics;
    std::optional<std::string> metric;
    std::optional<double> value;  // a non-finite value is written as null

    bool operator==(const IngestItem&) const = default;
};

struct IngestBatch {
    std::string batch_id;
    std::string ts_device;
    std::uint64_t seq = 0;
    std::vector<IngestItem> items;
};

// The items of an ingest batch, each encoded as it is added: the drain builds its body from the
// outbox's texts without a record per item in between.
class EncodedItems {
public:
    // Appends `encode(item)`.
    void add(const IngestItem& item);
    // Appends the item that an outbox text holds (see stored_text), encoded exactly as
    // `encode(*ingest_item_from_value(*json::parse_value(stored)))` would, and returns its
    // idempotency key. Text that does not decode as an item adds nothing and gives the error.
    Result<std::string> add_stored(std::string_view stored);

    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    // The encoded items separated by commas.
    const std::string& text() const { return text_; }

private:
    std::string text_;
    std::size_t count_ = 0;
};

// An IngestBatch whose items are encoded already; encodes to the same body.
struct EncodedIngestBatch {
    std::string batch_id;
    std::string ts_device;
    std::uint64_t seq = 0;
    EncodedItems items;
};

struct DeviceDecl {
    std::string device_uid;
    std::uint8_t source = 0;
    std::uint8_t identity_method = 0;
    std::optional<std::string> vendor;
    std::optional<std::string> model;
    std::optional<std::string> serial_raw;
    std::optional<std::string> vid_pid;
    std::optional<std::string> port_path;
    std::optional<std::string> ip;
    std::optional<std::string> sysname;
    std::optional<std::vector<std::string>> capabilities;
    // What a UPS daemon says of the UPS it serves: its name there, its description and firmware.
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::string> firmware;

    bool operator==(const DeviceDecl&) const = default;
};

struct DevicesSyncRequest {
    std::vector<DeviceDecl> devices;
};

struct AckRequest {
    std::uint8_t status = 0;  // kAckExecuted or kAckRejected
    std::optional<json::Value> result;
    std::string ts_device;
};

// ---- responses -----------------------------------------------------------------------------

struct EnrollResponse {
    std::string agent_id;
    std::string client_id;
    std::string client_secret;
    std::string token_url;
    std::int64_t config_version = 0;
};

struct TokenResponse {
    std::string access_token;
    std::string token_type;
    std::uint64_t expires_in = 0;
};

struct ConfigDevice {
    std::string device_uid;
    bool enabled = false;
};

struct ConfigResponse {
    std::int64_t config_version = 0;
    std::uint32_t heartbeat_interval_s = 0;
    std::uint32_t grace_s = 0;
    json::Value sampling;
    std::vector<ConfigDevice> devices;
};

struct HeartbeatResponse {
    std::string server_time;
    bool commands_pending = false;
    std::int64_t config_version = 0;
};

struct IngestResultItem {
    std::string idempotency_key;
    std::uint8_t status = 0;
    std::optional<std::string> reason;
};

struct IngestResponse {
    std::string server_time;
    std::vector<IngestResultItem> results;
    bool commands_pending = false;
    std::int64_t config_version = 0;
};

struct DevicesSyncResponse {
    std::map<std::string, std::string> mapping;
};

struct Command {
    std::string command_id;
    std::string device_uid;
    std::uint8_t type = 0;
    json::Value params;  // null when absent
    std::string not_after;
    std::string signature;
    std::string issued_at;
};

struct CommandsResponse {
    std::vector<Command> commands;
};

// ---- encoding ------------------------------------------------------------------------------

std::string encode(const EnrollRequest& r);
std::string encode(const HeartbeatRequest& r);
std::string encode(const IngestItem& r);
std::string encode(const IngestBatch& r);
std::string encode(const EncodedIngestBatch& r);
std::string encode(const DeviceDecl& r);
std::string encode(const DevicesSyncRequest& r);
std::string encode(const AckRequest& r);

// The generic tree of an item, with the same keys and omissions (what the outbox stores).
json::Value to_value(const IngestItem& item);
Result<IngestItem> ingest_item_from_value(const json::Value& value);
// The text the outbox stores for an item: `json::write_compact(to_value(item))`, written straight
// from the record.
std::string stored_text(const IngestItem& item);

// ---- decoding ------------------------------------------------------------------------------

Status decode(const json::Node& n, IngestItem& out);
Status decode(const json::Node& n, EnrollResponse& out);
Status decode(const json::Node& n, TokenResponse& out);
Status decode(const json::Node& n, ConfigDevice& out);
Status decode(const json::Node& n, ConfigResponse& out);
Status decode(const json::Node& n, HeartbeatResponse& out);
Status decode(const json::Node& n, IngestResultItem& out);
Status decode(const json::Node& n, IngestResponse& out);
Status decode(const json::Node& n, DevicesSyncResponse& out);
Status decode(const json::Node& n, Command& out);
// A declaration as `encode` writes it (the outbox keeps them so).
Status decode(const json::Node& n, DeviceDecl& out);
Status decode(const json::Node& n, CommandsResponse& out);

// Decodes a whole body: `auto r = model::decode_body<ConfigResponse>(text);`
template <class T>
Result<T> decode_body(std::string_view text) {
    return json::decode_text<T>(text);
}

}  // namespace ampvigil::model
