// Error values. Every failure that crosses a package boundary is an Error
// carrying its final English message; a wrapping error prints its own text,
// ": " and the cause's text. No exception leaves a package.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace lumivar {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}
    // An error that carries the operating system's errno, so callers can tell
    // "connection refused" or "file exists" apart without parsing text.
    Error(std::string message, int sysErrno) : message_(std::move(message)), errno_(sysErrno) {}

    const std::string& message() const { return message_; }
    int sysErrno() const { return errno_; }

    // "text: cause" (the cause's errno is kept).
    static Error wrap(std::string_view text, const Error& cause) {
        std::string m(text);
        m += ": ";
        m += cause.message_;
        return Error(std::move(m), cause.errno_);
    }
    // The operating system's own text for errno, prefixed like "open /x/y: ".
    static Error fromErrno(std::string_view op, int err);
    static Error fromErrno(int err);

    bool operator==(const Error& o) const { return message_ == o.message_; }

private:
    std::string message_;
    int errno_ = 0;
};

// "Error or none", the return of operations that have no value.
using Err = std::optional<Error>;

// A value or an error.
template <class T>
class Result {
public:
    Result(T value) : v_(std::move(value)) {}
    Result(Error error) : v_(std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(v_); }
    const T& value() const& { assert(ok()); return std::get<0>(v_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const Error& error() const { assert(!ok()); return std::get<1>(v_); }
    Err err() const { return ok() ? Err{} : Err{error()}; }

private:
    std::variant<T, Error> v_;
};

}  // namespace lumivar
