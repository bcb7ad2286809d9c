#include "server/routing/router.hpp"

#include <string>
#include <utility>

#include "model/validation.hpp"
#include "model/verse_spec.hpp"
#include "model/write_form.hpp"
#include "server/answers/error_responses.hpp"
#include "server/routing/links.hpp"
#include "server/answers/media_type.hpp"
#include "server/routing/negotiation.hpp"
#include "server/routing/request_target.hpp"
#include "model/work_bytes.hpp"

namespace torvaline {
namespace {

enum class RouteId { NotFound, Home, NewSubgraph, Static, Domain, Read, Write, WriteSubmit, Walk, Clear, Reset, Delete };

struct Match {
    RouteId route = RouteId::NotFound;
    std::string name;                       // the {name} segment, decoded
    std::vector<std::string> staticSegments;  // what follows "static", decoded
};

// Nothing left, or exactly one empty segment left (a trailing "/").
bool endsHere(PathSegments rest) noexcept {
    std::string_view raw;
    if (!rest.next(raw)) return true;
    return raw.empty() && rest.atEnd();
}

RouteId actionRoute(std::string_view segment) noexcept {
    if (segment == seg::read) return RouteId::Read;
    if (segment == seg::write) return RouteId::Write;
    if (segment == seg::writeSubmit) return RouteId::WriteSubmit;
    if (segment == seg::walk) return RouteId::Walk;
    if (segment == seg::clear) return RouteId::Clear;
    if (segment == seg::reset) return RouteId::Reset;
    if (segment == seg::remove) return RouteId::Delete;
    return RouteId::NotFound;
}

// Walks the route tree. Segments are compared whole and case-sensitively
// after decoding; the home path decodes without allocating.
Match matchPath(std::string_view path) {
    Match m;
    PathSegments segments(path);
    std::string scratch;
    std::string_view raw;
    if (!segments.next(raw) || decodePathSegment(raw, scratch) != seg::prefix) return m;
    if (endsHere(segments)) {
        m.route = RouteId::Home;
        return m;
    }
    segments.next(raw);
    std::string_view first = decodePathSegment(raw, scratch);
    if (first == seg::newSubgraph) {
        if (endsHere(segments)) m.route = RouteId::NewSubgraph;
        return m;
    }
    if (first == seg::staticFiles) {
        while (segments.next(raw)) m.staticSegments.emplace_back(decodePathSegment(raw, scratch));
        m.route = RouteId::Static;
        return m;
    }
    if (first != seg::g || endsHere(segments)) return m;
    segments.next(raw);
    m.name = decodePathSegment(raw, scratch);
    if (endsHere(segments)) {
        m.route = RouteId::Domain;
        return m;
    }
    segments.next(raw);
    RouteId action = actionRoute(decodePathSegment(raw, scratch));
    if (action != RouteId::NotFound && endsHere(segments)) m.route = action;
    return m;
}

Response plainAnswer(int status, const char* reason) { return Response{status, reason, {}, {}}; }

struct RouterAnswers {
    Response notFound = plainAnswer(404, "Not Found");
    Response wrongMethod = plainAnswer(405, "Method Not Allowed");
    Response notAcceptable = plainAnswer(406, "Not Acceptable");
    Response unsupportedMediaType = plainAnswer(415, "Unsupported Media Type");
};

const RouterAnswers& answers() {
    static const RouterAnswers instance;
    return instance;
}

Response badRequest(std::string body) { return Response{400, "Bad Request", {}, std::move(body)}; }

Response queryFailure(std::string_view name, const std::string& message) {
    std::string body = "Error parsing query parameter ";
    body += name;
    body += " failed: ";
    body += message;
    return badRequest(std::move(body));
}

// The presence marker "init": only "_" means present.
Validated<bool> parseUnitParam(std::string_view text) {
    if (text == "_") return Validated<bool>::accept(true);
    std::string message = "could not parse: `";
    message += text;
    message += '\'';
    return Validated<bool>::refuse(std::move(message));
}

// Decodes an optional query parameter; false (with the 400 in failure) when
// it is present and does not decode.
template <class T, class Parse>
bool decodeParameter(const std::vector<QueryPair>& pairs, std::string_view name, Parse parse, std::optional<T>& out,
                     Response& failure) {
    auto text = queryParameter(pairs, name);
    if (!text) return true;
    auto parsed = parse(*text);
    if (!parsed) {
        failure = queryFailure(name, parsed.message());
        return false;
    }
    out = std::move(parsed).value();
    return true;
}

// A failure that leaves a handler (its wrapper's own failure, or a handler
// that is missing) or a renderer lies outside the error wrapper: it is
// answered with the generic 500 and not logged.
template <class Call>
Response runRedirecting(Call&& call) {
    try {
        return std::forward<Call>(call)();
    } catch (const WorkGivenUp&) {
        throw;
    } catch (...) {
        if (unwindingIsForeign()) throw;
        return unexpectedErrorResponse();
    }
}

// A page record becomes 200 with its one Content-Type header; an answer of
// the handler's own passes unchanged. The page is rendered whole before
// anything is answered, so a failing renderer gives the generic 500, never a
// cut-off page.
template <class View, class Call>
Response runPage(Call&& call, const PageRenderer<View>& render, std::string_view accept) {
    try {
        RouteResult<View> result = std::forward<Call>(call)();
        if (auto* own = std::get_if<ErrorResponse>(&result)) return std::move(*own);
        auto page = render(accept, std::get<View>(result));
        if (!page) return answers().notAcceptable;
        Response r;
        r.headers.push_back({"Content-Type", std::string(page->mediaType)});
        r.body = std::move(page->body);
        return r;
    } catch (const WorkGivenUp&) {
        // No room for the page, or no time left: the transport answers it.
        throw;
    } catch (...) {
        if (unwindingIsForeign()) throw;
        return unexpectedErrorResponse();
    }
}

// What names an answer's size: its route and the parameters its work
// reads, each as the work takes it (never a raw query).
std::string answerKey(std::string_view route, std::initializer_list<std::string_view> parameters) {
    std::string key(route);
    for (std::string_view p : parameters) {
        key += ' ';
        key += p;
    }
    return key;
}

// An id beyond the 64-bit range has no number to write: a word stands for
// it, so that the key is made whatever the client asked.
std::string lineKey(LineIden line) { return line.inRange() ? std::to_string(line.value()) : "beyond"; }

std::string lineKey(const std::optional<LineIden>& line) { return line ? lineKey(*line) : "-"; }

// The verse's ids in order, joined by "-" as in its query parameter.
std::string verseKey(const std::optional<VerseSpec>& verse) {
    if (!verse) return "-";
    std::string key;
    for (std::size_t i = 0; i < verse->size(); ++i) {
        if (i > 0) key += '-';
        key += lineKey((*verse)[i]);
    }
    return key;
}

bool isGetRoute(RouteId route) noexcept {
    switch (route) {
        case RouteId::Home:
        case RouteId::NewSubgraph:
        case RouteId::Domain:
        case RouteId::Read:
        case RouteId::Write:
        case RouteId::Walk: return true;
        default: return false;
    }
}

}  // namespace

struct Router::Impl {
    RouteHandlers handlers;
    PageRenderers renderers;

    Dispatch route(Request&& request) const;
};

Router::Router(RouteHandlers handlers, PageRenderers renderers)
    : impl_(std::make_unique<Impl>(Impl{std::move(handlers), std::move(renderers)})) {}

Router::~Router() = default;

Dispatch Router::route(Request request) const { return impl_->route(std::move(request)); }

Dispatch Router::Impl::route(Request&& request) const {
    const auto [path, query] = splitTarget(request.target);
    Match m = matchPath(path);

    switch (m.route) {
        case RouteId::NotFound: return answers().notFound;
        case RouteId::Static: {
            // Files are named by their path alone; a range or a condition
            // answers with less than the file.
            std::string key = answerKey("static", {});
            for (const auto& s : m.staticSegments) (key += '/') += s;
            return BlockingWork(
                [this, request = std::move(request), segments = std::move(m.staticSegments)] {
                    return runRedirecting([&] { return handlers.staticFilesApp(request, segments); });
                },
                std::move(key));
        }
        default: break;
    }

    // Checks, in order: name, method, Accept, Content-Type, query, body.
    std::optional<DomainName> name;
    if (m.route != RouteId::Home && m.route != RouteId::NewSubgraph) {
        auto validated = validateSubgraphName(m.name);
        if (!validated) return badRequest(validated.message());
        name.emplace(std::move(validated).value());
    }

    const bool methodPasses = isGetRoute(m.route) ? (request.method == "GET" || request.method == "HEAD")
                                                  : request.method == "POST";
    if (!methodPasses) return answers().wrongMethod;

    const std::string_view accept = request.header("Accept").value_or("*/*");
    if (!negotiateHtml(accept)) return answers().notAcceptable;

    if (m.route == RouteId::Home) {
        // No database: answered here, on the connection's own thread.
        return runPage<HomeView>([&] { return handlers.homeRoute(); }, renderers.home, accept);
    }

    if (m.route == RouteId::WriteSubmit &&
        !isFormMediaType(request.header("Content-Type").value_or("application/octet-stream")))
        return answers().unsupportedMediaType;

    std::vector<QueryPair> pairs;
    if (m.route == RouteId::Read || m.route == RouteId::Write || m.route == RouteId::Walk) pairs = parseQuery(query);
    Response failure;

    switch (m.route) {
        case RouteId::NewSubgraph:
            return BlockingWork([this] { return runRedirecting([&] { return handlers.newSubgraphRoute(); }); },
                                answerKey("new-subgraph", {}));

        case RouteId::Domain: {
            std::string key = answerKey("subgraph", {name->text()});
            return BlockingWork(
                [this, name = std::move(*name), accept = std::string(accept)] {
                    return runPage<DomainView>([&] { return handlers.domainHandler(name); }, renderers.domain, accept);
                },
                std::move(key));
        }

        case RouteId::Read: {
            std::optional<VerseSpec> verse;
            if (!decodeParameter(pairs, key::verse, parseVerseSpec, verse, failure)) return failure;
            std::string key = answerKey("read", {name->text(), verseKey(verse)});
            return BlockingWork(
                [this, name = std::move(*name), verse = std::move(verse), accept = std::string(accept)] {
                    return runPage<DomainReadView>([&] { return handlers.readHandler(name, verse); }, renderers.read,
                                                   accept);
                },
                std::move(key));
        }

        case RouteId::Write: {
            std::optional<LineIden> src, dst;
            std::optional<bool> init;
            if (!decodeParameter(pairs, key::src, parseLineIden, src, failure)) return failure;
            if (!decodeParameter(pairs, key::dst, parseLineIden, dst, failure)) return failure;
            if (!decodeParameter(pairs, key::init, parseUnitParam, init, failure)) return failure;
            std::string key = answerKey("write", {name->text(), lineKey(src), lineKey(dst), init ? "init" : "-"});
            return BlockingWork(
                [this, name = std::move(*name), src, dst, init = init.has_value(), accept = std::string(accept)] {
                    return runPage<DomainWriteView>([&] { return handlers.writeHandler(name, src, dst, init); },
                                                    renderers.write, accept);
                },
                std::move(key));
        }

        case RouteId::WriteSubmit: {
            auto form = writeSubmitFormUnrender(request.header("Content-Type").value_or(""), request.body);
            if (!form) return badRequest(form.message());
            return BlockingWork(
                [this, name = std::move(*name), form = std::move(form).value()] {
                    return runRedirecting([&] { return handlers.writeSubmitHandler(name, form); });
                },
                answerKey("write-submit", {}));
        }

        case RouteId::Walk: {
            std::optional<LineIden> line;
            if (!decodeParameter(pairs, key::line, parseLineIden, line, failure)) return failure;
            std::string key = answerKey("walk", {name->text(), lineKey(line)});
            return BlockingWork(
                [this, name = std::move(*name), line, accept = std::string(accept)] {
                    return runPage<DomainWalkView>([&] { return handlers.walkHandler(name, line); }, renderers.walk,
                                                   accept);
                },
                std::move(key));
        }

        case RouteId::Clear:
            return BlockingWork([this, name = std::move(*name)] {
                return runRedirecting([&] { return handlers.clearHandler(name); });
            }, answerKey("clear", {}));
        case RouteId::Reset:
            return BlockingWork([this, name = std::move(*name)] {
                return runRedirecting([&] { return handlers.resetHandler(name); });
            }, answerKey("reset", {}));
        case RouteId::Delete:
            return BlockingWork([this, name = std::move(*name)] {
                return runRedirecting([&] { return handlers.deleteHandler(name); });
            }, answerKey("delete", {}));

        default: return answers().notFound;
    }
}

}  // namespace torvaline
