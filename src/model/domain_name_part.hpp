#pragma once
// The 64 words from which private subgraph names are made, with the ordinal
// operations of an enumeration. Nothing but the name generator draws on them;
// the other operations exist so the enumeration is complete and its error
// texts are fixed.

#include <cstdint>
#include <source_location>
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

// Where the enumeration is declared; its ordinal errors point here.
inline constexpr std::source_location domainNamePartDeclaration = std::source_location::current();

inline constexpr DomainNamePart firstDomainNamePart = DomainNamePart::Oxbow;
inline constexpr DomainNamePart lastDomainNamePart = DomainNamePart::Threshold;

// A misuse of the enumeration (a tag out of range, the successor of the last
// word, ...): a programming error, unrelated to the system's error values.
class DomainNamePartError : public std::logic_error {
public:
    explicit DomainNamePartError(const std::string& message,
                                 std::source_location where = domainNamePartDeclaration)
        : std::logic_error(message), where_(where) {}
    const std::source_location& where() const noexcept { return where_; }
    // "file:line", for a log line.
    std::string location() const;

private:
    std::source_location where_;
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

// The word exactly as listed, e.g. "Acquiese".
std::string_view showDomainNamePart(DomainNamePart word);
// The word followed by `following`; a word never needs parentheses, so the
// precedence is ignored.
std::string showsPrecDomainNamePart(int precedence, DomainNamePart word, std::string_view following);
// "[Oxbow,Limber]"; "[]" when empty.
std::string showDomainNamePartList(const std::vector<DomainNamePart>& words);

}  // namespace torvaline
