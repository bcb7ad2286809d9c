/*
 * Checks the home page at three levels: its full text, the identity of the string that holds it,
 * and the handler that answers an Accept header with it. The view carries no data here, so one
 * expected document serves both the rendering and the handler test. The renderer returns a
 * reference to a page that outlives the call, and the tests rely on its address staying the same
 * from call to call and thread to thread.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "views/home/home_view.hpp"

namespace torvaline {
namespace {

constexpr std::string_view homeDocument =
    "<!DOCTYPE HTML><html><head><title>Torvaline</title><meta charset=\"utf-8\">"
    "<meta content=\"width=device-width, initial-scale=1.0\" name=\"viewport\">"
    "<link href=\"/torvaline/static/favicon.ico\" type=\"image/x-icon\" rel=\"shortcut icon\">"
    "<link href=\"/static/styles.css\" type=\"text/css\" rel=\"stylesheet\">"
    "<link href=\"/torvaline/static/styles.css\" type=\"text/css\" rel=\"stylesheet\"></head>"
    "<body><div class=\"container\"><div><div class=\"home\"><a href=\"/torvaline\" class=\"home-title\">Torvaline</a>"
    "<span> at </span><a href=\"/\">example.org</a></div><div class=\"crumbs\"><a href=\"/git/torvaline\">source code</a>"
    "</div></div>"
    "<div>"
    "<p>The passerine sorcerer, Morvethal, aims to destroy the connections between the Library&rsquo;s lines of "
    "poetry. If he is not stopped, each line will face a lifetime adrift at sea, by itself and without any "
    "context.</p>"
    "<p>Your task is to strengthen the network of invisible edges between each line of poetry. Traditionally, each "
    "line only connects to one predecessor and one successor, but circumstances require us to create additional "
    "edges, possibly backwards or even in cycles.</p>"
    "<p>Luckily, you are not alone. Other Librarians are also hard at work building the collaborative graph of "
    "poetry we call the <em>Torvaline</em>. Will we succeed? Can we maximize the min-cut and minimize the max-flow? "
    "Or will Morvethal prevail, leaving us bereft of such joys as enjambment, caesura, and rhyme? There&rsquo;s "
    "only one way to find out.</p>"
    "<p><a href=\"/torvaline/g/piazza\">Join the public piazza</a><span>, or </span>"
    "<a href=\"/torvaline/new-subgraph\">create a private subgraph</a><span>.</span></p>"
    "<p><small><a href=\"/\">example.org</a><span> &middot; </span><a href=\"https://example.net\">example.net</a>"
    "</small></p>"
    "</div></div></body></html>";

TEST(HomePage, IsTheFrameWithoutTitleOrCrumbsAroundTheStoryTheWayInAndTheCredits) {
    EXPECT_EQ(renderHomeView(HomeView{}), homeDocument);
}

TEST(HomePage, IsComposedOnceAndSharedEvenByConcurrentFirstRequests) {
    // The vector gets its full size before a thread starts and isn't resized later, so the
    // reference each thread holds to its own slot stays valid and no two threads write the same
    // element.
    std::vector<const std::string*> seen(8);
    std::vector<std::thread> threads;
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = &renderHomeView(HomeView{}); });
    // Joining comes before the slots are read; without it the reads would race with the writes.
    for (auto& t : threads) t.join();
    // Addresses are compared, not text, so a second copy with equal content would fail.
    for (const std::string* page : seen) EXPECT_EQ(page, &renderHomeView(HomeView{}));
}

TEST(HomePage, IsAnsweredOnlyToAnAcceptHeaderThatAdmitsHtml) {
    const auto page = homeViewAcceptHandler("text/html", HomeView{});
    // Stops the test here when there is no page, since the lines below dereference it.
    ASSERT_TRUE(page);
    EXPECT_EQ(page->mediaType, "text/html;charset=utf-8");
    EXPECT_EQ(page->body, homeDocument);

    EXPECT_FALSE(homeViewAcceptHandler("image/png", HomeView{}));
}

}  // namespace
}  // namespace torvaline
