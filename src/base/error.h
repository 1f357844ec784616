// Errors are values: a display text and an optional cause.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace ostrelle::base {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, Error cause)
        : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

    // The outer text alone, as callers show it.
    const std::string& message() const { return message_; }
    const Error* cause() const { return cause_.get(); }

    // The outer text followed by every cause, separated by ": ".
    std::string chain() const;

    // A new error that says what the caller was doing, with this one as its cause.
    Error context(std::string message) const& { return Error(std::move(message), *this); }

    friend bool operator==(const Error& a, const Error& b);

private:
    std::string message_;
    std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = tl::expected<T, Error>;

using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> fail(std::string message) { return tl::unexpected<Error>(Error(std::move(message))); }
inline tl::unexpected<Error> fail(Error error) { return tl::unexpected<Error>(std::move(error)); }

}  // namespace ostrelle::base
