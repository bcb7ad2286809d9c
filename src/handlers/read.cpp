#include "handlers/read.hpp"

#include "handlers/handler_support.hpp"
#include "server/routing/links.hpp"

namespace torvaline {

namespace {

RouteResult<DomainReadView> randomVerse(const std::string& database, const DomainName& name) {
    // The start and every step read inside one transaction, so the walk
    // sees one state of the subgraph.
    std::optional<Verse> lines = withDatabase(database, [&](Connection& c) -> std::optional<Verse> {
        const Domain domain = requireDomain(c, name);
        std::optional<Line> start = randomLine(c, domain.iden);
        if (!start) return std::nullopt;
        auto step = [&](const Line& line) { return randomSuccessor(c, domain.iden, line.iden); };
        return followPath(verseLimit, step, std::move(*start));
    });
    if (!lines) return DomainReadView{name, std::nullopt};
    VerseSpec ids;
    ids.reserve(lines->size());
    for (const Line& line : *lines) ids.push_back(line.iden);
    return redirectTo(readLink(name, ids));
}

DomainReadView namedVerse(const std::string& database, const DomainName& name, const VerseSpec& ids) {
    // Checked before anything is opened: also a name without a subgraph.
    if (ids.size() > verseLimit) throw AppException(AppException::Value::VerseSpecTooLong);
    Verse verse = withDatabase(database, [&](Connection& c) {
        const Domain domain = requireDomain(c, name);
        // One line needs no edge; a missing one is 404, not a broken verse.
        if (ids.size() == 1) return Verse{lineById(c, domain.iden, ids.front())};
        return lookupVerse(c, domain.iden, ids);
    });
    return DomainReadView{name, std::move(verse)};
}

}  // namespace

RouteResult<DomainReadView> readHandler(const std::string& database, const DomainName& name,
                                        const std::optional<VerseSpec>& verse) {
    return guarded([&]() -> RouteResult<DomainReadView> {
        if (!verse) return randomVerse(database, name);
        return namedVerse(database, name, *verse);
    });
}

}  // namespace torvaline
