/*
 * Binds the database path and the static directory into the set of route callbacks, so that
 * whoever calls them passes only what came with the request. The callbacks just forward to the
 * handler functions and return their results; no handler runs and no file is opened while the set
 * is built.
 */
#include "handlers/handlers.hpp"

#include <utility>

#include "handlers/domain.hpp"
#include "handlers/managed.hpp"
#include "handlers/new_subgraph.hpp"
#include "handlers/read.hpp"
#include "handlers/walk.hpp"
#include "handlers/write.hpp"
#include "handlers/write_submit.hpp"
#include "server/routing/home_route.hpp"
#include "server/answers/static_files.hpp"

namespace torvaline {

RouteHandlers makeRouteHandlers(std::string database, std::string staticDir) {
    RouteHandlers h;
    h.homeRoute = [] { return homeRoute(); };
    // The path is captured by value because the parameter ends with this function while the
    // callbacks live on in the returned set. Each capture is a separate copy, so no callback
    // depends on another.
    h.newSubgraphRoute = [database] { return newSubgraphRoute(database); };
    h.domainHandler = [database](const DomainName& name) { return domainHandler(database, name); };
    h.readHandler = [database](const DomainName& name, const std::optional<VerseSpec>& verse) {
        return readHandler(database, name, verse);
    };
    h.writeHandler = [database](const DomainName& name, std::optional<LineIden> src, std::optional<LineIden> dst,
                                bool init) { return writeHandler(database, name, src, dst, init); };
    h.writeSubmitHandler = [database](const DomainName& name, const WriteSubmitForm& form) {
        return writeSubmitHandler(database, name, form);
    };
    h.walkHandler = [database](const DomainName& name, std::optional<LineIden> line) {
        return walkHandler(database, name, line);
    };
    h.clearHandler = [database](const DomainName& name) { return clearHandler(database, name); };
    h.resetHandler = [database](const DomainName& name) { return resetHandler(database, name); };
    h.deleteHandler = [database](const DomainName& name) { return deleteHandler(database, name); };
    // The directory has this one user, so it can be moved instead of copied; `database` must stay
    // intact for all the captures above.
    h.staticFilesApp = [root = std::move(staticDir)](const Request& request, const std::vector<std::string>& segments) {
        return serveStaticFile(root, request, segments);
    };
    return h;
}

}  // namespace torvaline
