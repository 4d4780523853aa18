// The libcurl client against local servers: plain HTTP and real HTTPS.
#include "core/http_client.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "lookup_fixture.h"
#include "support/fake_catalogue.h"
#include "support/fake_pictures.h"

namespace velunor {
namespace {

using lookup::fixture::real_client;
using lookup::fixture::test_ca;
using testing::FakeCatalogue;
using testing::FakePictures;

// An answer with any status is a result for get(), while fetch() hands back just the body and so
// has to throw when the status is a failure.
TEST(CoreHttpClient, SendsItsUserAgentAndHandsBackAnyStatus) {
    FakeCatalogue server;
    server.answer("/here", R"({"a": 1})");
    auto client = real_client();

    // The fake was given an answer for the path alone, so the query plays no part in finding it,
    // yet must arrive unchanged in the recorded target.
    HttpResponse ok = client->get({.url = server.base_url() + "/here?x=1"});
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, R"({"a": 1})");
    EXPECT_EQ(ok.header("content-type"), "application/json");
    EXPECT_FALSE(ok.truncated);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].user_agent, "Mozilla/5.0 Velunor");
    EXPECT_EQ(server.requests()[0].target, "/here?x=1");

    HttpResponse missing = client->get({.url = server.base_url() + "/gone"});
    EXPECT_EQ(missing.status, 404);
    EXPECT_FALSE(missing.ok());
    EXPECT_THROW(fetch(*client, {.url = server.base_url() + "/gone"}), HttpError);
}

TEST(CoreHttpClient, FailsWithoutAnAnswer) {
    FakeCatalogue slow;
    slow.answer("/slow", "{}");
    slow.delay(std::chrono::seconds(3));
    auto client = real_client();
    // The server holds its answer for 3 s against a limit of 300 ms, so the request ends with no
    // status to report and throws.
    EXPECT_THROW(
        client->get({.url = slow.base_url() + "/slow", .timeout = std::chrono::milliseconds(300)}),
        HttpError);
    EXPECT_THROW(
        client->get({.url = "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/"}),
        HttpError);
    // An unsupported scheme and a malformed address raise the same exception as a network failure,
    // so a caller has one type to catch.
    EXPECT_THROW(client->get({.url = "ftp://127.0.0.1/x"}), HttpError);
    EXPECT_THROW(client->get({.url = "not an address"}), HttpError);
}

TEST(CoreHttpClient, PublicOnlyRequestsRefuseInternalAddressesAfterResolution) {
    FakeCatalogue server;
    server.answer("/x", "internal");
    std::string by_name = server.base_url() + "/x";
    by_name.replace(by_name.find("127.0.0.1"), 9, "localhost");
    CurlHttpClient refusing(PrivateAddresses::Refused);
    for (const std::string& url : {server.base_url() + "/x", by_name}) {
        SCOPED_TRACE(url);
        EXPECT_THROW(refusing.get({.url = url, .public_only = true}), HttpError);
        // Requests to configured services are not limited, nor is an allowing client.
        EXPECT_EQ(fetch(refusing, {.url = url}), "internal");
        EXPECT_EQ(fetch(*real_client(), {.url = url, .public_only = true}), "internal");
    }
}

TEST(CoreHttpClient, PublicAddresses) {
    struct Case {
        const char* ip;
        bool is_public;
    } cases[] = {
        {"93.184.216.34", true},
        {"8.8.8.8", true},
        {"2606:4700::1111", true},
        {"172.15.255.255", true},
        {"172.32.0.1", true},
        {"100.128.0.1", true},
        {"127.0.0.1", false},
        {"127.255.255.254", false},
        {"10.1.2.3", false},
        {"172.16.0.1", false},
        {"172.31.255.255", false},
        {"192.168.1.1", false},
        {"100.64.0.1", false},
        {"169.254.169.254", false},
        {"0.0.0.0", false},
        {"0.1.2.3", false},
        {"224.0.0.1", false},
        {"255.255.255.255", false},
        {"240.0.0.1", false},
        {"::1", false},
        {"::", false},
        {"fc00::1", false},
        {"fd12:3456::1", false},
        {"fe80::1", false},
        {"febf::1", false},
        {"ff02::1", false},
        {"::ffff:127.0.0.1", false},
        {"::ffff:10.0.0.1", false},
        {"::ffff:8.8.8.8", true},
        {"::127.0.0.1", false},
        {"64:ff9b::7f00:1", false},
        {"2001:db8::1", false},
        {"localhost", false},
        {"", false},
        {"1.2.3", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_public_address(c.ip), c.is_public) << c.ip;
}

TEST(CoreHttpClient, TrustsTheBundleNamedBySslCertFile) {
    FakePictures pictures(test_ca());
    pictures.serve("/p.jpg", "image/jpeg", "JPEG");
    EXPECT_EQ(fetch(*real_client(), {.url = pictures.url("localhost", "/p.jpg")}), "JPEG");
    EXPECT_EQ(fetch(*real_client(), {.url = pictures.url("127.0.0.1", "/p.jpg")}), "JPEG");

    // A server signed by a CA outside the bundle is refused.
    testing::TestCa stranger;
    // It is asked for under the same host name as the first server, so the signer is what makes
    // the difference.
    FakePictures untrusted(stranger);
    untrusted.serve("/p.jpg", "image/jpeg", "JPEG");
    EXPECT_THROW(real_client()->get({.url = untrusted.url("localhost", "/p.jpg")}), HttpError);
    // Zero hits show that the TLS handshake failed before any request was sent.
    EXPECT_EQ(untrusted.hits("/p.jpg"), 0);
}

TEST(CoreHttpClient, FollowsRedirectsOnlyWhereEachHopIsAllowed) {
    FakePictures pictures(test_ca());
    pictures.serve("/end", "image/png", "PNG");
    pictures.redirect("/relative", "/end", 301);
    pictures.redirect("/to-other-host", pictures.url("127.0.0.1", "/end"), 307);
    pictures.redirect("/loop", "/loop");
    auto client = real_client();

    HttpResponse r = client->get({.url = pictures.url("localhost", "/relative")});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "PNG");
    // The response carries the address it finally came from, with the relative target resolved
    // against the host first asked.
    EXPECT_EQ(r.url, pictures.url("localhost", "/end"));

    std::vector<std::string> asked;
    HttpRequest only_localhost{.url = pictures.url("localhost", "/to-other-host")};
    // The hook is given the next address in absolute form before it is requested; returning false
    // ends the whole request with an exception instead of handing back the 307. It fills a local
    // by reference, so that vector must outlive the call.
    only_localhost.allow_redirect = [&](const std::string& next) {
        asked.push_back(next);
        return url_host(next) == "localhost";
    };
    EXPECT_THROW(client->get(only_localhost), HttpError);
    EXPECT_EQ(asked, std::vector<std::string>{pictures.url("127.0.0.1", "/end")});
    EXPECT_EQ(pictures.hits("/end"), 1);  // only the first request got there

    // With a limit of zero the redirect itself is the answer and nothing is thrown; its Location
    // header stays as the server sent it, unresolved.
    HttpResponse not_followed =
        client->get({.url = pictures.url("localhost", "/relative"), .max_redirects = 0});
    EXPECT_EQ(not_followed.status, 301);
    EXPECT_EQ(not_followed.header("Location"), "/end");

    EXPECT_THROW(client->get({.url = pictures.url("localhost", "/loop")}), HttpError);
    // The first request plus ten followed redirects make 11 hits, so the default limit is ten.
    // Running past it throws, unlike the limit of zero above.
    EXPECT_EQ(pictures.hits("/loop"), 11);
}

TEST(CoreHttpClient, StopsReadingAtTheBodyCap) {
    FakePictures pictures(test_ca());
    pictures.serve("/ten", "image/jpeg", std::string(10, 'x'));
    auto client = real_client();
    // The cap is inclusive: a body of exactly 10 bytes under a cap of 10 is complete and not
    // marked as truncated.
    HttpResponse exact = client->get({.url = pictures.url("localhost", "/ten"), .max_body = 10});
    EXPECT_EQ(exact.body.size(), 10u);
    EXPECT_FALSE(exact.truncated);
    // One byte over the cap is no error: the first 9 bytes and the status are kept, and the flag
    // is the caller's only sign here that the body is incomplete.
    HttpResponse cut = client->get({.url = pictures.url("localhost", "/ten"), .max_body = 9});
    EXPECT_EQ(cut.status, 200);
    EXPECT_EQ(cut.body, std::string(9, 'x'));
    EXPECT_TRUE(cut.truncated);
}

TEST(CoreHttpClient, AddressHelpers) {
    EXPECT_EQ(form_encode({{"term", "AC/DC Back in Black"}, {"entity", "song"}, {"limit", "15"}}),
              "term=AC%2FDC+Back+in+Black&entity=song&limit=15");
    // Encoding works on UTF-8 bytes, so é becomes the two escapes %C3%A9. Blanks turn into plus
    // signs, while the hyphen and the tilde stay as they are.
    EXPECT_EQ(form_encode({{"q", "Beyoncé & Jay-Z ~ 100%"}}), "q=Beyonc%C3%A9+%26+Jay-Z+~+100%25");

    struct HostCase {
        const char* url;
        const char* host;
    };
    // The host comes back in lower case, without user info, port or IPv6 brackets, so it can be
    // compared directly with a list of names. An address without a host gives an empty string
    // rather than an exception.
    const HostCase hosts[] = {
        {"https://I.Scdn.CO/x", "i.scdn.co"},
        {"https://user:pw@a.example.org:8443/p?q#f", "a.example.org"},
        {"https://[::1]:443/", "::1"},
        {"https://", ""},
        {"no address", ""},
    };
    for (const auto& c : hosts) EXPECT_EQ(url_host(c.url), c.host) << c.url;

    // A target with a leading slash replaces path and query, a bare name replaces what follows the
    // last slash, and a full address replaces everything.
    EXPECT_EQ(resolve_url("https://a.org/x/y?z", "/p"), "https://a.org/p");
    EXPECT_EQ(resolve_url("https://a.org/x/y", "q.jpg"), "https://a.org/x/q.jpg");
    EXPECT_EQ(resolve_url("https://a.org/x", "https://b.org/c"), "https://b.org/c");
}

}  // namespace
}  // namespace velunor
