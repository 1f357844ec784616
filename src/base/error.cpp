/*
 * Follows the links from an error to its causes, to join their texts into one string or to compare
 * two chains link by link.
 */
#include "base/error.h"

namespace ostrelle::base {

std::string Error::chain() const {
    std::string out = message_;
    for (const Error* c = cause(); c != nullptr; c = c->cause()) {
        out += ": ";
        out += c->message();
    }
    return out;
}

bool operator==(const Error& a, const Error& b) {
    if (a.message_ != b.message_) return false;
    if (!a.cause_ || !b.cause_) return a.cause_ == b.cause_;
    return *a.cause_ == *b.cause_;
}

}  // namespace ostrelle::base
