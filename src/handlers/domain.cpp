#include "handlers/domain.hpp"

#include <optional>
#include <utility>

#include "generators/random.hpp"
#include "generators/seed_graphs.hpp"
#include "handlers/handler_support.hpp"

namespace torvaline {

std::int64_t countDomainLines(Connection& c, DomainIden domain) {
    auto count = countLines(c, domain);
    if (!count) headError();
    return *count;
}

std::int64_t countDomainArrows(Connection& c, DomainIden domain) {
    auto count = countArrows(c, domain);
    if (!count) headError();
    return *count;
}

RouteResult<DomainView> domainHandler(const std::string& database, const DomainName& name) {
    return guarded([&]() -> RouteResult<DomainView> {
        // Drawn on every visit, before the database is opened; kept only
        // when this visit creates the subgraph.
        RequestGenerator generator = splitProcessGenerator();
        const GraphSpec seed = newSeedGraph(generator);
        // Almost every visit only reads; the first visit of a name writes,
        // and then takes the write lock in a second try if it must.
        auto [domain, info] = withDatabase(database, Access::ReadMostly, [&](Connection& c) {
            std::optional<Domain> found = lookupDomain(c, name);
            // Counted in the same transaction that created it, so the first
            // page shows exactly the seed graph.
            Domain domain = found ? std::move(*found) : insertDomain(c, name, seed);
            const std::int64_t lines = countDomainLines(c, domain.iden);
            const std::int64_t arrows = countDomainArrows(c, domain.iden);
            return std::pair{std::move(domain), DomainInfo{lines, arrows}};
        });
        return DomainView{std::move(domain), info, name != publicSubgraphName};
    });
}

}  // namespace torvaline
