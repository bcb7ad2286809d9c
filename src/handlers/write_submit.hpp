#pragma once
// POST /torvaline/g/{name}/write-submit: stores a new line with its edges.

#include <string>

#include "model/types.hpp"
#include "server/transport/http_message.hpp"

namespace torvaline {

// Redirects to the walk page of the new line once it is committed.
ErrorResponse writeSubmitHandler(const std::string& database, const DomainName& name, const WriteSubmitForm& form);

}  // namespace torvaline
