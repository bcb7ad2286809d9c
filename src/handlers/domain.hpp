#pragma once
// The subgraph page: the first visit creates and seeds the subgraph; every
// visit counts its lines and arrows.

#include <cstdint>
#include <string>

#include "model/database.hpp"
#include "model/types.hpp"
#include "server/routing/route_handlers.hpp"

namespace torvaline {

// The first row of the COUNT(*) query; HeadException when it gives none.
std::int64_t countDomainLines(Connection& c, DomainIden domain);
std::int64_t countDomainArrows(Connection& c, DomainIden domain);

RouteResult<DomainView> domainHandler(const std::string& database, const DomainName& name);

}  // namespace torvaline
