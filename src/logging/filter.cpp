// Level directives: parsing and the longest-prefix match of targets.
#include "logging/filter.hpp"

namespace ampvigil::logging {
namespace {

// Strips spaces and tabs only. A line break stays in and makes the level or the target invalid.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Threshold for a level name (case-insensitive): the least severe level shown.
std::optional<int> threshold(std::string_view name) {
    std::string lowered(name);
    for (auto& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lowered == "trace") return static_cast<int>(Level::trace);
    if (lowered == "debug") return static_cast<int>(Level::debug);
    if (lowered == "info") return static_cast<int>(Level::info);
    if (lowered == "warn") return static_cast<int>(Level::warn);
    if (lowered == "error") return static_cast<int>(Level::error);
    // One above Level::error (4), so no level reaches it.
    if (lowered == "off") return 5;
    return std::nullopt;
}

// Checks the characters, not the shape: a lone ":" passes, while a space inside the name, as in "a
// b=info", fails the whole parse.
bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    for (char c : t) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == ':' || c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view text) {
    Filter f;
    bool any = false;
    while (true) {
        auto comma = text.find(',');
        std::string_view part = trim(text.substr(0, comma));
        // Empty parts are skipped, so "info,,a=debug," reads like "info,a=debug".
        if (!part.empty()) {
            any = true;
            auto eq = part.find('=');
            if (eq == std::string_view::npos) {
                // A bare word must be a level: a misspelt level would otherwise read as a target
                // name and silence every other target.
                auto t = threshold(part);
                if (!t) return std::nullopt;
                // A later bare level replaces an earlier one: "info,warn" ends at warn.
                f.default_threshold_ = *t;
            } else {
                auto target = trim(part.substr(0, eq));
                auto t = threshold(trim(part.substr(eq + 1)));
                if (!t || !valid_target(target)) return std::nullopt;
                f.directives_.push_back({std::string(target), *t});
            }
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    // Text of blanks and commas alone is absent rather than a filter that shows nothing, so that
    // the caller can fall back to another text.
    if (!any) return std::nullopt;
    return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
    int best = default_threshold_;
    std::size_t best_len = 0;
    bool matched = false;
    for (const auto& d : directives_) {
        // Matches whole path segments: "a::b" takes "a::b" and "a::b::c" but not "a::bc". The size
        // test makes sure that two more characters follow the prefix.
        bool match = target == d.target ||
                     (target.size() > d.target.size() + 1 && target.substr(0, d.target.size()) == d.target &&
                      target.substr(d.target.size(), 2) == "::");
        // The longest match wins; among equal ones the later directive does.
        if (match && (!matched || d.target.size() >= best_len)) {
            matched = true;
            // Replaces the bare level even when the directive shows less than it does.
            best = d.max;
            best_len = d.target.size();
        }
    }
    // A lower number is more verbose: with best at 3 (warn), error (4) passes and info (2) does
    // not.
    return static_cast<int>(level) >= best;
}

}  // namespace ampvigil::logging
