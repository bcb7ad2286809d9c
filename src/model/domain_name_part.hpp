#pragma once
// The 64 words from which private subgraph names are made, with the ordinal
// operations of an enumeration. Nothing but the name generator draws on them;
// the other operations make it a complete enumeration.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace torvaline {

enum class DomainNamePart : std::uint8_t {
    Oxbow, Limber, Steadfast, Regicide, Swarm, Weave, Bough, Canopy,
    Herald, Scorn, Alder, Aerial, Welkin, Acrid, Kindling, Rapture,
    Myrtle, Envy, Solstice, Juniper, Cleaving, Stream, Reaper, Sluice,
    Conduit, Disdain, Sylvan, Ravish, Atrium, Thresh, Harvest, Water,
    Renewal, Rosy, Frieze, Portal, Vespers, Litany, Serpent, Primate,
    Incite, Canon, Acquiese, Mirror, Script, Seal, Privy, Piercing,
    Heresy, Subduct, Sceptre, Arrogance, Ivory, Accrete, Cluster, Sepulchre,
    Summon, Pleading, Myriad, Exalted, Sentry, Shriven, River, Threshold,
};

inline constexpr DomainNamePart firstDomainNamePart = DomainNamePart::Oxbow;
inline constexpr DomainNamePart lastDomainNamePart = DomainNamePart::Threshold;

// A misuse of the enumeration (an index out of range, the successor of the
// last word, ...): a programming error, unrelated to the system's error values.
class DomainNamePartError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

DomainNamePart succ(DomainNamePart word);
DomainNamePart pred(DomainNamePart word);
DomainNamePart toEnum(std::int64_t tag);
constexpr int fromEnum(DomainNamePart word) noexcept { return static_cast<int>(word); }

// Ranges in tag order. A stepped range whose first two words are equal would
// never end; it is refused with DomainNamePartError.
std::vector<DomainNamePart> enumFrom(DomainNamePart from);
std::vector<DomainNamePart> enumFromThen(DomainNamePart from, DomainNamePart then);
std::vector<DomainNamePart> enumFromTo(DomainNamePart from, DomainNamePart to);
std::vector<DomainNamePart> enumFromThenTo(DomainNamePart from, DomainNamePart then, DomainNamePart to);

// The word exactly as listed, e.g. "Acquiese": its only text form.
std::string_view showDomainNamePart(DomainNamePart word);

}  // namespace torvaline
