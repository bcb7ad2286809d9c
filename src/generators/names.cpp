/*
 * Proposes random word names until the caller's check reports one free. A try splits the shared
 * generator, draws its words in order, joins them and asks isTaken; newSubgraphName runs that loop
 * on the process-wide generator. Nothing is stored here, so the returned name is only a proposal.
 */
#include "generators/names.hpp"

#include "model/errors.hpp"
#include "model/verse_spec.hpp"

namespace torvaline {

std::string wordText(DomainNamePart word) { return std::string(showDomainNamePart(word)); }

DomainNamePart randomNamePart(RequestGenerator& generator) {
    return toEnum(static_cast<std::int64_t>(drawBounded(generator, namePartBound)));
}

std::string joinNameWords(const std::vector<DomainNamePart>& words) {
    if (words.empty()) return {};
    std::vector<std::string> rest;
    rest.reserve(words.size() - 1);
    for (std::size_t i = 1; i < words.size(); ++i) rest.push_back(wordText(words[i]));
    std::string name = wordText(words.front());
    for (const auto& piece : interleaveDash(rest)) name += piece;
    return name;
}

DomainName generateSubgraphName(SharedGenerator& shared, const DomainNameTaken& isTaken, int tries) {
    // With `tries` at zero or below the loop is skipped and the exception is thrown without one
    // lookup.
    for (; tries > 0; --tries) {
        // Each try draws from a fresh split, never continuing an earlier try.
        RequestGenerator generator = shared.split();
        std::vector<DomainNamePart> words;
        words.reserve(nameWordCount);
        for (int i = 0; i < nameWordCount; ++i) words.push_back(randomNamePart(generator));
        DomainName name(joinNameWords(words));
        // The generator's lock was released inside split(), so a slow lookup here holds up no
        // other thread's draws.
        if (!isTaken(name)) return name;
    }
    throw AppException(AppException::Value::DomainNameCreationFailure);
}

DomainName newSubgraphName(const DomainNameTaken& isTaken) {
    return generateSubgraphName(processGenerator(), isTaken, subgraphNameTries);
}

}  // namespace torvaline
