// Errors as values: a chain of lower-case context messages, outermost first.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace ampvigil {

class Error {
public:
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }

    // Wraps this error in an outer context message.
    [[nodiscard]] Error context(std::string outer) && {
        chain_.insert(chain_.begin(), std::move(outer));
        return std::move(*this);
    }
    [[nodiscard]] Error context(std::string outer) const& { return Error(*this).context(std::move(outer)); }

    // Outermost message first, innermost cause last.
    const std::vector<std::string>& chain() const { return chain_; }
    const std::string& message() const { return chain_.front(); }

    // One line: every message of the chain joined by ": " (used in log fields).
    std::string report() const;
    // The multi-line report printed when an error reaches the process entry point:
    // "Error: <outer>", then a blank line, "Caused by:" and the causes.
    std::string render() const;

private:
    std::vector<std::string> chain_;
};

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(state_); }
    const T& value() const& { assert(ok()); return std::get<0>(state_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(state_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const& { assert(!ok()); return std::get<1>(state_); }
    Error&& error() && { assert(!ok()); return std::get<1>(std::move(state_)); }

    // Adds an outer context to a failure; a success passes through.
    Result context(std::string outer) && {
        if (ok()) return std::move(*this);
        return std::move(*this).error().context(std::move(outer));
    }

private:
    std::variant<T, Error> state_;
};

// A success holds no Error at all: building one (its chain's vector) for every success cost a
// heap allocation per returned Status.
template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)) {}

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }

    const Error& error() const& { assert(error_); return *error_; }
    Error&& error() && { assert(error_); return std::move(*error_); }

    Result context(std::string outer) && {
        if (ok()) return std::move(*this);
        return std::move(*this).error().context(std::move(outer));
    }

private:
    std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace ampvigil
