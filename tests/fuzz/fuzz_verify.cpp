// The text handling of command verification: key and signature texts, Unicode trimming,
// not_after parsing and the canonical bytes. Input: key text, a zero byte, then either a
// command's JSON or, when that does not decode, text used as signature and not_after.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "command/verify.hpp"
#include "util/text.hpp"
#include "fuzz_check.hpp"

using namespace ampvigil;

namespace {

void check_trim(std::string_view s) {
    std::string_view t = util::trim_unicode_space(s);
    FUZZ_CHECK(t.data() >= s.data() && t.data() + t.size() <= s.data() + s.size());
    FUZZ_CHECK(util::trim_unicode_space(t) == t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto split = input.find('\0');
    std::string key(input.substr(0, split));
    std::string_view rest = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
    check_trim(key);
    check_trim(rest);

    model::Command cmd;
    auto decoded = model::decode_body<model::Command>(rest);
    if (decoded) {
        cmd = std::move(*decoded);
    } else {
        cmd.signature = std::string(rest);
        cmd.not_after = std::string(rest);
    }

    // The canonical bytes are one JSON object whose members read back to the command.
    std::string bytes = command::canonical_bytes(cmd, key);
    auto tree = json::parse_value(bytes);
    // A decoded command holds valid UTF-8, so with a plain ASCII agent id the bytes must parse;
    // other agent ids may hold bytes the reader refuses.
    bool ascii_key = true;
    for (char c : key) ascii_key = ascii_key && c >= 0x20 && c < 0x7f;
    if (decoded && ascii_key) FUZZ_CHECK(tree.ok());
    if (tree.ok()) {
        FUZZ_CHECK(tree->is_object() && tree->size() == 6);
        FUZZ_CHECK((*tree)["command_id"] == cmd.command_id);
        FUZZ_CHECK((*tree)["type"] == cmd.type);
        FUZZ_CHECK((*tree)["not_after"] == cmd.not_after);
        FUZZ_CHECK((*tree)["params"] == cmd.params);
    }

    auto now = util::UtcInstant{1772359200, 0};
    auto outcome = command::verify(cmd, "agent", key, now);
    FUZZ_CHECK(outcome != command::Outcome::no_key);
    if (command::decode_public_key(util::trim_unicode_space(key)).has_value())
        FUZZ_CHECK(outcome != command::Outcome::malformed_key);
    FUZZ_CHECK(command::verify(cmd, "agent", std::nullopt, now) == command::Outcome::no_key);
    return 0;
}
