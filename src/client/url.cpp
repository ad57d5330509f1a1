// Joining the base URL with endpoint paths, and percent-encoding of path segments.
#include "client/url.hpp"

#include <charconv>
#include <memory>
#include <optional>

#include <curl/curl.h>

namespace ampvigil::client {
namespace {

// Encodes text byte by byte for URL paths and form bodies, and takes an http or https URL apart
// with libcurl's URL parser. Both encoders share the letter-and-digit test and the %XX writer, but
// keep different punctuation and treat a space differently. No function here keeps state between
// calls.
bool is_alnum(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The high four bits pick the first digit and the low four the second: "/" is 0x2F, so 2 and 15
// give %2F. The byte must be unsigned, as a negative value would index outside the table.
void append_escaped(std::string& out, unsigned char c) {
    static constexpr char hex[] = "0123456789ABCDEF";
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 0xF];
}

void append_form_component(std::string& out, std::string_view text) {
    for (unsigned char c : text) {
        if (is_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            append_escaped(out, c);
        }
    }
}

}  // namespace

std::string percent_encode_segment(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Reading bytes as unsigned char makes UTF-8 text work: the two bytes C3 A9 become %C3%A9.
    for (unsigned char c : text) {
        if (is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            append_escaped(out, c);
        }
    }
    // "." and ".." are unreserved yet mean "this" and "parent" as whole segments.
    if (out == ".") return "%2E";
    if (out == "..") return "%2E%2E";
    return out;
}

std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (const auto& [name, value] : fields) {
        // Each pair writes at least its "=", so the output is empty only before the first pair.
        if (!out.empty()) out += '&';
        append_form_component(out, name);
        out += '=';
        append_form_component(out, value);
    }
    return out;
}

Result<UrlParts> split_url(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
    if (!handle) return Error("out of memory");
    if (auto rc = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
        return Error(curl_url_strerror(rc)).context("not a usable URL: " + url);
    // libcurl allocates the text of each part, so it is copied and released here with curl_free.
    auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
        char* text = nullptr;
        if (curl_url_get(handle.get(), which, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
        std::string out(text);
        curl_free(text);
        return out;
    };
    UrlParts parts;
    auto scheme = part(CURLUPART_SCHEME, 0);
    auto host = part(CURLUPART_HOST, 0);
    auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || (*scheme != "http" && *scheme != "https")) return Error("not an http or https URL: " + url);
    if (!host || host->empty()) return Error("no host in URL: " + url);
    parts.scheme = *scheme;
    parts.host = *host;
    // An IPv6 host arrives bracketed: "[::1]" has 5 characters, and substr(1, 3) leaves "::1".
    if (parts.host.size() > 2 && parts.host.front() == '[' && parts.host.back() == ']')
        parts.host = parts.host.substr(1, parts.host.size() - 2);
    // The 16-bit target makes from_chars report a number above 65535 as an error rather than wrap
    // it.
    if (!port || std::from_chars(port->data(), port->data() + port->size(), parts.port).ec != std::errc{})
        return Error("no port in URL: " + url);
    return parts;
}

}  // namespace ampvigil::client
