#include "handlers/write_submit.hpp"

#include <optional>

#include "handlers/handler_support.hpp"
#include "server/routing/links.hpp"

namespace torvaline {

ErrorResponse writeSubmitHandler(const std::string& database, const DomainName& name, const WriteSubmitForm& form) {
    return guarded([&]() -> ErrorResponse {
        const Line line = withDatabase(database, Access::Write, [&](Connection& c) {
            const Domain domain = requireDomain(c, name);
            if (!form.src && !form.dst) {
                auto count = countLines(c, domain.iden);
                if (!count) headError();
                if (*count > 0) throw AppException(AppException::Value::IllegalOrphanException);
            }
            // Both neighbours are looked up before the insert: otherwise a
            // guessed next row id would find the new line itself and let an
            // orphan (an edge from itself to itself) past the rule above.
            std::optional<Line> previous, next;
            if (form.src) previous = lineById(c, domain.iden, *form.src);
            if (form.dst) next = lineById(c, domain.iden, *form.dst);
            Line line = insertLine(c, domain.iden, form.txt, form.color);
            if (previous) insertArrow(c, domain.iden, previous->iden, line.iden);
            if (next) insertArrow(c, domain.iden, line.iden, next->iden);
            return line;
        });
        return redirectTo(walkLink(name, line.iden));
    });
}

}  // namespace torvaline
