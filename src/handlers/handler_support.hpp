#pragma once
// What every handler shares: its work runs under the one error wrapper
// (guarded), and a subgraph it does not create must exist.

#include <utility>

#include "model/database.hpp"
#include "model/errors.hpp"
#include "model/store.hpp"
#include "model/types.hpp"
#include "server/answers/error_responses.hpp"

namespace torvaline {

// The subgraph of that name, or NotFoundException.
inline Domain requireDomain(Connection& c, const DomainName& name) {
    auto domain = lookupDomain(c, name);
    if (!domain) notFoundError();
    return std::move(*domain);
}

}  // namespace torvaline
