#pragma once
// Decoder of the url-encoded write form.

#include <string_view>

#include "model/types.hpp"
#include "model/validated.hpp"

namespace torvaline {

Validated<WriteSubmitForm> writeSubmitFormUnrender(std::string_view body);

}  // namespace torvaline
