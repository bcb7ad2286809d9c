#pragma once
// Small list and retry helpers shared by the store, the generators and the
// handlers.

#include <optional>
#include <utility>
#include <vector>

namespace torvaline {

// Nothing for an empty list, else its first element.
template <class T>
std::optional<T> firstOrNothing(const std::vector<T>& items) {
    if (items.empty()) return std::nullopt;
    return items.front();
}

template <class T>
std::optional<T> firstOrNothing(std::vector<T>&& items) {
    if (items.empty()) return std::nullopt;
    return std::move(items.front());
}

// (x1, x2), (x2, x3), ..., (x(n-1), xn); no pair for fewer than two.
template <class T>
std::vector<std::pair<T, T>> consecutivePairs(const std::vector<T>& items) {
    std::vector<std::pair<T, T>> pairs;
    if (items.size() < 2) return pairs;
    pairs.reserve(items.size() - 1);
    for (std::size_t i = 1; i < items.size(); ++i) pairs.emplace_back(items[i - 1], items[i]);
    return pairs;
}

// Runs the action until the test accepts its value; no bound on the tries.
// Each try runs the whole action anew; an error of either passes through.
template <class Test, class Action>
auto untilAccepted(Test&& test, Action&& action) {
    for (;;) {
        auto value = action();
        if (test(std::as_const(value))) return value;
    }
}

// Whether the two ends of an index pair differ; filters out self-loops.
template <class T>
bool distinctPair(const std::pair<T, T>& pair) {
    return pair.first != pair.second;
}

}  // namespace torvaline
