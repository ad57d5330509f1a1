// Unicode white space, as operators and peers put it around values they type or store.
#pragma once

#include <string_view>

namespace ampvigil::util {

// Strips leading and trailing Unicode white space (U+0009-000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000-200A, U+2028, U+2029, U+202F, U+205F, U+3000). Bytes that are not valid
// UTF-8 are never white space, so the text may be arbitrary bytes.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace ampvigil::util
