#include "handlers/new_subgraph.hpp"

#include "generators/names.hpp"
#include "handlers/handler_support.hpp"
#include "server/routing/links.hpp"

namespace torvaline {

ErrorResponse createSubgraph(const std::string& database) {
    const DomainName name = [&] {
        // The one route without a transaction: it only reads, and each of
        // the name generator's lookups runs on its own in autocommit mode.
        // The connection closes on return, before the redirect is built.
        Connection connection(database);
        return newSubgraphName([&connection](const DomainName& candidate) {
            return lookupDomain(connection, candidate).has_value();
        });
    }();
    return redirectTo(subgraphLink(name));
}

ErrorResponse newSubgraphRoute(const std::string& database) {
    return guarded([&]() -> ErrorResponse { return createSubgraph(database); });
}

}  // namespace torvaline
