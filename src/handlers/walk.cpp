/*
 * Shows a line between its neighbours, or picks a line first. A request without an id ends in a
 * redirect whose link carries the drawn id, so the follow-up request takes the second branch. Each
 * branch makes its own database call and builds its answer after it.
 */
#include "handlers/walk.hpp"

#include <utility>

#include "handlers/handler_support.hpp"
#include "server/routing/links.hpp"

namespace torvaline {

RouteResult<DomainWalkView> walkHandler(const std::string& database, const DomainName& name,
                                        std::optional<LineIden> line) {
    return guarded([&]() -> RouteResult<DomainWalkView> {
        if (!line) {
            std::optional<Line> start = withDatabase(database, [&](Connection& c) {
                return randomLineAction(c, requireDomain(c, name));
            });
            // With no line to link to, the view goes out without a neighbourhood.
            if (!start) return DomainWalkView{name, std::nullopt};
            return redirectTo(walkLink(name, start->iden));
        }
        WalkNeighbourhood walk = withDatabase(database, [&](Connection& c) {
            const Domain domain = requireDomain(c, name);
            Line current = lineById(c, domain.iden, *line);
            auto before = predecessors(c, domain.iden, current.iden);
            auto after = successors(c, domain.iden, current.iden);
            // Moved only here, since both lookups above read current.iden.
            return WalkNeighbourhood{std::move(current), std::move(before), std::move(after)};
        });
        return DomainWalkView{name, std::move(walk)};
    });
}

}  // namespace torvaline
