// The strict JSON reader on arbitrary bytes: it never crashes, and whatever it accepts the
// writers put back into text that reads to the same tree.
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "util/json.hpp"

using namespace ampvigil;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto node = json::parse(text);
    if (!node) {
        FUZZ_CHECK(node.error().message().find(" at line ") != std::string::npos);
        return 0;
    }
    json::Value tree = json::to_value(*node);
    std::string compact = json::write_compact(tree);
    auto again = json::parse_value(compact);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(*again == tree);
    FUZZ_CHECK(json::write_compact(*again) == compact);
    auto pretty = json::parse_value(json::write_pretty(tree));
    FUZZ_CHECK(pretty.ok() && *pretty == tree);
    FUZZ_CHECK(json::to_value(json::from_value(tree)) == tree);
    return 0;
}
