#pragma once
// The management routes (clear, reset, delete) and the runner that gives
// them one discipline: the public subgraph is refused, the subgraph must
// exist, the change commits in one transaction, the answer is a redirect.

#include <functional>
#include <string>

#include "model/database.hpp"
#include "model/types.hpp"
#include "server/transport/http_message.hpp"

namespace torvaline {

// Works only through the given connection, inside the runner's transaction.
using ManageAction = std::function<void(Connection&, const Domain&)>;

// Raises IllegalOperation for "piazza" before the database is opened,
// NotFoundException for a missing subgraph; redirects to target only after
// the action has been committed and the connection closed.
ErrorResponse withManagedSubgraph(const std::string& database, const ManageAction& action, std::string target,
                                  const DomainName& name);

ErrorResponse clearHandler(const std::string& database, const DomainName& name);
ErrorResponse resetHandler(const std::string& database, const DomainName& name);
ErrorResponse deleteHandler(const std::string& database, const DomainName& name);

}  // namespace torvaline
