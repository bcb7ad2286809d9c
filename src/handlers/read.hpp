#pragma once
// GET /torvaline/g/{name}/read: a verse named by its line ids, checked to be
// a path of the subgraph, or a redirect to a random verse.

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/types.hpp"
#include "server/routing/route_handlers.hpp"

namespace torvaline {

// The most lines a verse may have; a random verse stops there too, so its
// own link always passes.
inline constexpr std::size_t verseLimit = 16;

// At most n values, beginning with start, each the step of the one before;
// ends early at the first value whose step gives nothing. Lines may repeat.
// Every value taken runs the step once, the n-th one too, so a full walk of
// n values costs n steps.
template <class T, class Step>
std::vector<T> followPath(std::size_t n, Step&& step, T start) {
    std::vector<T> path;
    std::optional<T> current(std::move(start));
    for (; n > 0 && current; --n) {
        std::optional<T> next = step(*current);
        path.push_back(std::move(*current));
        current = std::move(next);
    }
    return path;
}

RouteResult<DomainReadView> readHandler(const std::string& database, const DomainName& name,
                                        const std::optional<VerseSpec>& verse);

}  // namespace torvaline
