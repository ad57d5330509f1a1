// Device identities: the sysName filter and the uid precedence.
#include "source/snmp/rules.hpp"

#include <algorithm>

#include "source/source.hpp"
#include "util/text.hpp"

namespace ampvigil::source::snmp {

using namespace source;

namespace {

// True when the text holds at least two different code points.
bool has_two_distinct_characters(std::string_view text) {
    // Kept in a named string because the views below point into it.
    const std::string decoded = utf8_lossy(text);
    std::size_t first_len = 1;
    while (first_len < decoded.size() && (static_cast<unsigned char>(decoded[first_len]) & 0xC0) == 0x80) ++first_len;
    const std::string_view first = std::string_view(decoded).substr(0, first_len);
    // Stepping by the first character's length is enough: up to the first differing character all
    // have that length, so its chunk compares unequal. "éé" (C3 A9 C3 A9) gives two equal chunks
    // and false; "éa" gives true.
    for (std::size_t i = first_len; i < decoded.size(); i += first_len)
        if (std::string_view(decoded).substr(i, first_len) != first) return true;
    return false;
}

}  // namespace

std::optional<std::string> usable_sysname(std::string_view sysname) {
    const std::string trimmed(util::trim_unicode_space(sysname));
    // Counts bytes, so a lone "é" (2 bytes) gets past here and is rejected by the next check.
    if (trimmed.size() < 2) return std::nullopt;
    if (!has_two_distinct_characters(trimmed)) return std::nullopt;
    std::string lowered(trimmed);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    // Only the lowered copy is compared; the name returned keeps its case.
    if (lowered == "n/a" || lowered == "none" || lowered == "null" || lowered == "unknown") return std::nullopt;
    return trimmed;
}

DeviceIdentity device_identity(const std::string& host, std::uint16_t port, const std::optional<std::string>& sysname,
                               const std::optional<std::string>& sysobjectid) {
    if (sysname) {
        // A rejected name falls through to the next identity. Devices sharing a sysName get equal
        // uids here; the scan separates them afterwards.
        if (auto name = usable_sysname(*sysname)) return {"snmp:sysname:" + *name, model::kIdentitySnmpSysname};
    }
    // sysObjectID identifies a kind of device, not a unit, hence the host suffix.
    if (sysobjectid && !sysobjectid->empty()) return {"snmp:sysoid:" + *sysobjectid + "@" + host, model::kIdentitySnmpSysoid};
    return {"snmp:host:" + host + ":" + std::to_string(port), model::kIdentitySnmpHost};
}

}  // namespace ampvigil::source::snmp
