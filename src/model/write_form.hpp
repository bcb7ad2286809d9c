#pragma once
// Decoder of the url-encoded write form.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/types.hpp"
#include "model/validated.hpp"

namespace torvaline {

// Every value given for each key, in body order. Keys compare exactly.
using Form = std::map<std::string, std::vector<std::string>, std::less<>>;

// The keys of the write form: the record's field names.
struct FormKeyTexts {
    std::string_view src = "src";
    std::string_view dst = "dst";
    std::string_view txt = "txt";
    std::string_view color = "color";
};
inline constexpr FormKeyTexts formKeyTexts{};

// decodeFormBody, then writeSubmitFormFromForm: the first failure wins.
Validated<WriteSubmitForm> writeSubmitFormUnrender(std::string_view body);
// The same, for a caller that hands over the body's media type too: the
// type was already checked to be the form type, so it is ignored.
Validated<WriteSubmitForm> writeSubmitFormUnrender(std::string_view mediaType, std::string_view body);

// Pairs cut at "&", key and value at "="; "+" is a space and "%XY" a byte;
// each byte that is not part of well-formed UTF-8 becomes a U+FFFD of its
// own. A pair with no part or more than two parts fails the whole body.
Validated<Form> decodeFormBody(std::string_view body);

// "src", "dst", "txt", "color", in that order; within a field the lookup
// comes before the value's own check.
Validated<WriteSubmitForm> writeSubmitFormFromForm(const Form& form);

// Nothing, the one value, or "Duplicate key \"k\"".
Validated<std::optional<std::string>> lookupOptionalField(std::string_view key, const Form& form);
// The one value, "Duplicate key \"k\"" or "Could not find key \"k\"".
Validated<std::string> lookupRequiredField(std::string_view key, const Form& form);

}  // namespace torvaline
