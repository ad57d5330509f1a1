// The Q1 dialect of the serial UPS protocol that small line-interactive units speak, over a tty
// or wrapped in a USB bridge's reports: what to ask, how a reply is framed, what each reply
// means and which bytes a command is. Both transports call this one place; neither knows a field.
//
//   Q1 -> "(MMM.M NNN.N PPP.P QQQ RR.R S.SS TT.T b7b6b5b4b3b2b1b0"   (status)
//   F  -> "#MMM.M QQQ SS.SS RR.R"                                   (ratings)
//   I  -> "#" maker (15) " " model (10) " " version (10)           (identity)
// Every message ends with a carriage return. The protocol carries no battery charge and no
// runtime: a snapshot read through it never has them.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "source/source.hpp"
#include "util/error.hpp"

namespace ampvigil::source::serial::q1 {

// One request and the first character of the reply it expects.
struct Request {
    std::string_view text;  // as sent, carriage return included
    char reply_start;       // '(' or '#'
    std::string_view name;  // for messages: "Q1"
};
inline constexpr Request kStatus{"Q1\r", '(', "Q1"};
inline constexpr Request kRatings{"F\r", '#', "F"};
inline constexpr Request kIdentity{"I\r", '#', "I"};

// The longest reply taken: a status line is 46 characters, an identity 38. Longer is a unit (or
// a line) that babbles, and is dropped.
inline constexpr std::size_t kMaxReply = 128;

// F: the unit's ratings. The battery rating tells a status line's per-cell battery voltage
// from a whole battery's.
struct Ratings {
    std::optional<double> voltage;
    std::optional<double> current;
    std::optional<double> battery_voltage;
    std::optional<double> frequency;
};

// I: who made it. Blank fields are absent.
struct Identity {
    std::optional<std::string> maker;
    std::optional<std::string> model;
    std::optional<std::string> version;
};

// Q1: the snapshot, and the beeper bit a toggle command needs.
struct Status {
    Snapshot snapshot;
    bool beeper_on = false;
};

// A reply's text without its start character and carriage return ("229.4 229.4 ...").
Result<Status> parse_status(std::string_view body, const std::optional<Ratings>& ratings = std::nullopt);
Result<Ratings> parse_ratings(std::string_view body);
Result<Identity> parse_identity(std::string_view body);

// Cuts a byte stream into replies: from the expected start character up to the carriage return.
// Bytes outside a reply (an echoed command, line noise, USB padding) are dropped, as is a reply
// longer than kMaxReply and one cut short by a new start character; each is counted, so that a
// reply that never came can be told from replies that were unreadable.
class Framer {
public:
    explicit Framer(char start) : start_(start) {}

    // Complete replies in `bytes`, each without its start character and carriage return.
    std::vector<std::string> feed(std::string_view bytes);
    // Counts a complete reply that its parser refused.
    void refused() { ++refused_; }
    // Nothing seen yet that looked like a reply or noise.
    bool quiet() const { return stray_ == 0 && overlong_ == 0 && cut_ == 0 && refused_ == 0 && !in_reply_; }
    // "3 unreadable replies, 40 stray bytes": what was dropped, for an error message.
    std::string dropped() const;

private:
    char start_;
    bool in_reply_ = false;
    std::string reply_;
    std::size_t stray_ = 0, overlong_ = 0, cut_ = 0, refused_ = 0;
};

// Why an exchange got no usable reply, from what its framer saw.
Error no_reply(const Request& request, const Framer& framer, std::chrono::steady_clock::duration waited);

// One request's replies over its attempts, whatever carries the bytes: feed() what arrives, and
// the first reply the parser takes is the answer. Unreadable replies are dropped on the way.
template <class T>
class ReplyReader {
public:
    using Parse = std::function<Result<T>(std::string_view)>;
    ReplyReader(const Request& request, Parse parse)
        : request_(request), parse_(std::move(parse)), framer_(request.reply_start) {}

    // The answer, once a reply in the bytes fed so far is one.
    std::optional<T> feed(std::string_view bytes) {
        for (auto& reply : framer_.feed(bytes)) {
            auto parsed = parse_(reply);
            if (parsed) return std::move(*parsed);
            framer_.refused();
        }
        return std::nullopt;
    }
    // The attempt's wait passed: the request is sent again, and read afresh.
    void give_up_attempt(std::chrono::steady_clock::duration waited) {
        last_ = no_reply(request_, framer_, waited);
        if (!framer_.quiet()) noisy_ = last_;
        framer_ = Framer(request_.reply_start);
    }
    // Why no attempt was answered: of several, the one that heard something says the most.
    Error failure() const { return noisy_ ? *noisy_ : last_.value_or(Error("no attempt")); }

private:
    const Request& request_;
    Parse parse_;
    Framer framer_;
    std::optional<Error> last_, noisy_;
};

// The commands the dialect carries out, in the order a device declares them.
const std::vector<std::string>& supported_commands();

// What a command sends. `beeper_on` is the unit's beeper bit read just before: the beeper command
// is a toggle, so it is sent only when the bit differs from what is asked (nothing to send: an
// empty text), and refused when the bit is unknown. Unknown commands are refused with a reason.
Result<std::string> command_request(std::string_view name, std::optional<bool> beeper_on);
// Whether the command depends on the beeper bit.
bool needs_beeper_state(std::string_view name);

}  // namespace ampvigil::source::serial::q1
