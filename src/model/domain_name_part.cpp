/*
 * Converts between the words, their tags and their texts, and builds ranges of words. The range
 * functions reduce to one loop, stepped, which needs a start, a step and an inclusive limit.
 * Single conversions check their bounds before casting, and misuse ends in DomainNamePartError.
 */
#include "model/domain_name_part.hpp"

#include <array>

namespace torvaline {
namespace {

constexpr int firstTag = fromEnum(firstDomainNamePart);
constexpr int lastTag = fromEnum(lastDomainNamePart);

// Indexed by tag, so the order must match the enumerators exactly. A text too many fails to
// compile, but one too few would leave an empty text at the end.
constexpr std::array<std::string_view, lastTag + 1> wordTexts = {
    "Oxbow", "Limber", "Steadfast", "Regicide", "Swarm", "Weave", "Bough", "Canopy",
    "Herald", "Scorn", "Alder", "Aerial", "Welkin", "Acrid", "Kindling", "Rapture",
    "Myrtle", "Envy", "Solstice", "Juniper", "Cleaving", "Stream", "Reaper", "Sluice",
    "Conduit", "Disdain", "Sylvan", "Ravish", "Atrium", "Thresh", "Harvest", "Water",
    "Renewal", "Rosy", "Frieze", "Portal", "Vespers", "Litany", "Serpent", "Primate",
    "Incite", "Canon", "Acquiese", "Mirror", "Script", "Seal", "Privy", "Piercing",
    "Heresy", "Subduct", "Sceptre", "Arrogance", "Ivory", "Accrete", "Cluster", "Sepulchre",
    "Summon", "Pleading", "Myriad", "Exalted", "Sentry", "Shriven", "River", "Threshold",
};

DomainNamePart fromTag(int tag) noexcept { return static_cast<DomainNamePart>(tag); }

// Tags from `from` by `step` while within [firstTag, lastTag] and not past
// `limit` in the step's direction.
std::vector<DomainNamePart> stepped(std::string_view operation, int from, int step, int limit) {
    if (step == 0) throw DomainNamePartError(std::string(operation) + ": a step of zero never ends");
    std::vector<DomainNamePart> out;
    // The tag is a signed int, so it can pass either end without wrapping before the test stops
    // it. Swarm then Steadfast gives step -2 and limit 0: tags 4, 2, 0 are kept and -2 ends the
    // loop.
    for (int tag = from; step > 0 ? tag <= limit : tag >= limit; tag += step) out.push_back(fromTag(tag));
    return out;
}

}  // namespace

DomainNamePart succ(DomainNamePart word) {
    if (word == lastDomainNamePart)
        throw DomainNamePartError("DomainNamePart: Threshold is the last word and has no successor");
    return fromTag(fromEnum(word) + 1);
}

DomainNamePart pred(DomainNamePart word) {
    if (word == firstDomainNamePart)
        throw DomainNamePartError("DomainNamePart: Oxbow is the first word and has no predecessor");
    return fromTag(fromEnum(word) - 1);
}

DomainNamePart toEnum(std::int64_t tag) {
    // Compared at 64 bits, before the cast to int, so a huge index cannot be narrowed onto a valid
    // word.
    if (tag < firstTag || tag > lastTag)
        throw DomainNamePartError("DomainNamePart: index " + std::to_string(tag) + " is outside 0 to " +
                                  std::to_string(lastTag));
    return fromTag(static_cast<int>(tag));
}

std::vector<DomainNamePart> enumFrom(DomainNamePart from) { return enumFromTo(from, lastDomainNamePart); }

std::vector<DomainNamePart> enumFromThen(DomainNamePart from, DomainNamePart then) {
    const int step = fromEnum(then) - fromEnum(from);
    // Equal words give step 0, which stepped refuses whichever limit is picked here.
    return stepped("enumFromThen", fromEnum(from), step, step >= 0 ? lastTag : firstTag);
}

std::vector<DomainNamePart> enumFromTo(DomainNamePart from, DomainNamePart to) {
    // A start after the end gives an empty list, not an error.
    return stepped("enumFromTo", fromEnum(from), 1, fromEnum(to));
}

std::vector<DomainNamePart> enumFromThenTo(DomainNamePart from, DomainNamePart then, DomainNamePart to) {
    // The second word only sets the step and may itself lie past the limit: tags 0, 5 and limit 3
    // give just tag 0.
    return stepped("enumFromThenTo", fromEnum(from), fromEnum(then) - fromEnum(from), fromEnum(to));
}

std::string_view showDomainNamePart(DomainNamePart word) { return wordTexts.at(fromEnum(word)); }

}  // namespace torvaline
