#pragma once
// Stand-ins for the model's list and retry helpers, until those land.

#include <utility>

namespace torvaline::detail {

// Runs `action` until `accept` holds for its value; nothing is kept from a
// refused try and there is no limit.
template <class Accept, class Action>
auto untilAccepted(Accept&& accept, Action&& action) {
    for (;;) {
        auto value = action();
        if (accept(value)) return value;
    }
}

template <class Pair>
bool distinctPair(const Pair& pair) {
    return pair.first != pair.second;
}

}  // namespace torvaline::detail
