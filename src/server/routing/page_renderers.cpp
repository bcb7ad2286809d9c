/*
 * Fills the renderer record with the views' accept handlers.
 */
#include "server/routing/page_renderers.hpp"

#include "views/common/read_view.hpp"
#include "views/home/home_view.hpp"
#include "views/subgraph/domain_view.hpp"
#include "views/walk/walk_view.hpp"
#include "views/write/write_view.hpp"

namespace torvaline {

PageRenderers viewPageRenderers() {
    // Filled by position: the order must match the fields home, domain, read, write and walk.
    return PageRenderers{
        homeViewAcceptHandler, domainViewAcceptHandler, readViewAcceptHandler,
        writeViewAcceptHandler, walkViewAcceptHandler,
    };
}

}  // namespace torvaline
