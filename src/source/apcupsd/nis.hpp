// apcupsd's network information server: one request (a 2-byte big-endian length, then the
// command text) answered by records, each a 2-byte big-endian length and one line, up to a
// record of length zero. The server closes the connection after the answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "util/error.hpp"

namespace ampvigil::source::apcupsd {

// What one answer may cost. A real status answer is some 30 to 80 records of under 100 bytes;
// anything far past that is not a status answer, and is not read to its end.
struct NisLimits {
    std::size_t max_record_bytes = 512;
    std::size_t max_records = 256;
    std::size_t max_answer_bytes = 32 * 1024;
    // The whole exchange (name lookup, connection, request, answer); well under the collection
    // tick's limit, so that a silent server costs its own snapshot only.
    std::chrono::steady_clock::duration deadline = std::chrono::seconds(5);
};

// The request as it goes on the wire.
std::string request_frame(std::string_view command);

// Sends `command` ("status") to the server and reads every record of the answer, each without
// its line end. Fails, naming what went wrong, on a refused or silent server, a closed
// connection before the end record, a record or answer past the limits, or the deadline.
asio::awaitable<Result<std::vector<std::string>>> exchange(std::string host, std::uint16_t port, std::string command,
                                                          NisLimits limits = {});

}  // namespace ampvigil::source::apcupsd
