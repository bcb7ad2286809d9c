/*
 * Prepares the writing page in up to two requests. A bare request draws suggestions and is
 * redirected to a link that carries them, or init; that link comes back through writeHandler and
 * reaches writePage, which loads the named lines and picks a color. Nothing is stored on either
 * path.
 */
#include "handlers/write.hpp"

#include <utility>

#include "generators/colors.hpp"
#include "generators/random.hpp"
#include "handlers/handler_support.hpp"
#include "server/routing/links.hpp"

namespace torvaline {

namespace {

DomainWriteView writePage(const std::string& database, const DomainName& name, std::optional<LineIden> src,
                          std::optional<LineIden> dst) {
    // Runs even when both ids are absent, because requireDomain still has to refuse a name without
    // a subgraph.
    auto [previous, next] = withDatabase(database, [&](Connection& c) {
        const Domain domain = requireDomain(c, name);
        std::optional<Line> previous, next;
        if (src) previous = lineById(c, domain.iden, *src);
        if (dst) next = lineById(c, domain.iden, *dst);
        return std::pair{std::move(previous), std::move(next)};
    });
    // Drawn only after the database work, so a 404 or 500 leaves the
    // process generator untouched.
    RequestGenerator generator = splitProcessGenerator();
    Color color = randomAcceptableColor(generator);
    return DomainWriteView{name, std::move(previous), std::move(next), std::move(color)};
}

ErrorResponse suggestionRedirect(const std::string& database, const DomainName& name) {
    auto [first, second] = withDatabase(database, [&](Connection& c) {
        const Domain domain = requireDomain(c, name);
        // Two separate draws: the suggestions may name the same line.
        std::optional<Line> first = randomLine(c, domain.iden);
        std::optional<Line> second = randomLine(c, domain.iden);
        return std::pair{std::move(first), std::move(second)};
    });
    // 0 and 1: both suggestions; 2: "src" alone; 3: "dst" alone.
    const auto r = drawFromProcessGenerator(0, 3);
    std::optional<LineIden> src, dst;
    if (r <= 2 && first) src = first->iden;
    if ((r <= 1 || r == 3) && second) dst = second->iden;
    // Both draws see the same lines, so they are both filled or both empty, and each r from 0 to 3
    // keeps at least one. Hence init is true just for an empty subgraph; without it the link would
    // carry no parameter and redirect again.
    const bool init = !src && !dst;
    return redirectTo(writeLink(name, src, dst, init));
}

}  // namespace

RouteResult<DomainWriteView> writeHandler(const std::string& database, const DomainName& name,
                                          std::optional<LineIden> src, std::optional<LineIden> dst, bool init) {
    return guarded([&]() -> RouteResult<DomainWriteView> {
        // init only selects this branch; writePage is not told of it and leaves both neighbours
        // empty.
        if (src || dst || init) return writePage(database, name, src, dst);
        return suggestionRedirect(database, name);
    });
}

}  // namespace torvaline
