#include "handlers/managed.hpp"

#include <utility>

#include "generators/random.hpp"
#include "generators/seed_graphs.hpp"
#include "handlers/handler_support.hpp"
#include "model/errors.hpp"
#include "model/store.hpp"
#include "server/routing/links.hpp"

namespace torvaline {

ErrorResponse withManagedSubgraph(const std::string& database, const ManageAction& action, std::string target,
                                  const DomainName& name) {
    // Exact comparison: "Piazza" is an ordinary private subgraph. Refusing
    // before the open also keeps a missing database file from being created.
    if (name == publicSubgraphName) illegalOperationError();
    withDatabase(database, Access::Write, [&](Connection& c) {
        const Domain domain = requireDomain(c, name);
        action(c, domain);
    });
    return redirectTo(std::move(target));
}

ErrorResponse clearHandler(const std::string& database, const DomainName& name) {
    return guarded([&]() -> ErrorResponse {
        return withManagedSubgraph(database, clearSubgraph, subgraphLink(name), name);
    });
}

ErrorResponse resetHandler(const std::string& database, const DomainName& name) {
    return guarded([&]() -> ErrorResponse {
        // Drawn before anything is decided, so a refused or missing subgraph
        // still costs the process generator its one split.
        RequestGenerator generator = splitProcessGenerator();
        const GraphSpec seed = newSeedGraph(generator);
        auto resetSubgraph = [&seed](Connection& c, const Domain& domain) {
            clearDomainContent(c, domain.iden);
            insertGraphSpec(c, domain, seed);
        };
        return withManagedSubgraph(database, resetSubgraph, subgraphLink(name), name);
    });
}

ErrorResponse deleteHandler(const std::string& database, const DomainName& name) {
    return guarded([&]() -> ErrorResponse {
        return withManagedSubgraph(database, deleteSubgraph, homeLink(), name);
    });
}

}  // namespace torvaline
