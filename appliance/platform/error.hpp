// Error values. Every failure that crosses a package boundary is an Error
// carrying its final English message; a wrapping error prints its own text,
// ": " and the cause's text. No exception leaves a package. All three types
// are [[nodiscard]]: a caller handles, reports or logs an error, or drops it
// with a (void) cast and a comment saying why dropping it is right.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace lumivar {

class [[nodiscard]] Error {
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

// "Error or none", the return of operations that have no value. A type of its
// own only so that it can be [[nodiscard]]; it is used as the optional it is.
class [[nodiscard]] Err : public std::optional<Error> {
public:
    using std::optional<Error>::optional;
    Err(const std::optional<Error>& e) : std::optional<Error>(e) {}
    Err(std::optional<Error>&& e) : std::optional<Error>(std::move(e)) {}
};

// A value or an error.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::move(value)) {}
    Result(Error error) : v_(std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        assert(ok());
        return std::get<0>(v_);
    }
    const T& value() const& {
        assert(ok());
        return std::get<0>(v_);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(v_));
    }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const Error& error() const {
        assert(!ok());
        return std::get<1>(v_);
    }
    Err err() const { return ok() ? Err{} : Err{error()}; }

private:
    std::variant<T, Error> v_;
};

}  // namespace lumivar
