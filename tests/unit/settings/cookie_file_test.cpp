/*
 * Feeds whole cookie files as strings to check_cookie_file, with a fixed time in place of the
 * clock. Accepted text comes back as a CookieSummary whose text() is compared word for word;
 * refused text must throw a UserError that gives the line number and keeps the line's content to
 * itself.
 */
#include "settings/cookie_file.h"

#include <gtest/gtest.h>

#include <string>

#include "core/user_error.h"

namespace velunor::settings {
namespace {

// Expiries are judged against this moment: 1600000000.5 lies before it and counts as expired,
// 99999999999 lies after it.
constexpr double NOW = 1700000000;

TEST(CookieFile, SummaryCountsCookiesSitesAndExpiredOnesAsTheEngineReadsThem) {
    struct Case {
        std::string text, summary;
    };
    // The second column has to fit the domain: TRUE goes with a leading dot, as in .Example.COM,
    // and FALSE with none. An empty expiry, as in the second file, counts as not expired, like 0.
    // The last line of the third file has no line end and is counted all the same.
    const Case cases[] = {
        // One session cookie: an expiry of 0 never expires.
        {"# Netscape HTTP Cookie File\nvideo.example\tFALSE\t/\tFALSE\t0\tid\tx\n",
         "1 Cookie für 1 Website (video.example), keines abgelaufen."},
        // The short header, Windows line ends, "$" and "#" lines, an indented comment,
        // a value with blanks; domains counted once without dot and case.
        {"# HTTP Cookie File\r\n$ ignored\r\n  # indented\r\n.Example.COM\tTRUE\t/\tFALSE\t"
         "1600000000.5\ta\tb c\r\nexample.com\tFALSE\t/x\tTRUE\t\tn\t\r\n",
         "2 Cookies für 1 Website (example.com), davon 1 abgelaufen."},
        // HttpOnly cookies count; seven sites show five and say how many more.
        {"# Netscape HTTP Cookie File\n#HttpOnly_a.io\tFALSE\t/\tFALSE\t1\tn\tv\nb.io\tFALSE\t/\t"
         "FALSE\t1\tn\tv\nc.io\tFALSE\t/\tFALSE\t99999999999\tn\tv\nd.io\tFALSE\t/\tFALSE\t0\tn\t"
         "v\ne.io\tFALSE\t/\tFALSE\t0\tn\tv\nf.io\tFALSE\t/\tFALSE\t0\tn\tv\ng.io\tFALSE\t/\tFALSE"
         "\t0\tn\tv",
         "7 Cookies für 7 Websites (a.io, b.io, c.io, d.io, e.io und 2 weitere), davon 2 "
         "abgelaufen."},
        // An expiry too large for any clock is a number still, and far ahead.
        {"# Netscape HTTP Cookie File\nx.org\tFALSE\t/\tFALSE\t" + std::string(400, '9') +
             "\tn\tv\n",
         "1 Cookie für 1 Website (x.org), keines abgelaufen."},
    };
    for (const Case& c : cases) {
        CookieSummary s;
        ASSERT_NO_THROW(s = check_cookie_file(c.text, NOW)) << c.text;
        EXPECT_EQ(s.text(), c.summary) << c.text;
    }
}

TEST(CookieFile, AReasonNamesTheLineButNeverItsContent) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "Die Cookie-Datei ist leer."},
        {"\xEF\xBB\xBF# Netscape HTTP Cookie File\n", "Die erste Zeile muss"},
        {"# Netscape HTTP Cookie File\nok.io\tFALSE\t/\tFALSE\t0\tn\tv\nsecret-line\n",
         "Zeile 3: Erwartet sind 7 durch Tabulatoren getrennte Spalten, gefunden 1."},
        {"# Netscape HTTP Cookie File\n\tFALSE\t/\tFALSE\t0\tn\tsecret\n",
         "Zeile 2: Die Domain fehlt."},
        {"# Netscape HTTP Cookie File\nok.io\tTRUE\t/\tFALSE\t0\tn\tsecret\n",
         "Zeile 2: Die zweite"},
        {"# Netscape HTTP Cookie File\nok.io\tFALSE\t/\tFALSE\t-5\tn\tsecret\n",
         "Zeile 2: Das Ablaufdatum"},
        {"# Netscape HTTP Cookie File\nok.io\tFALSE\t/\tFALSE\t1.\tn\tsecret\n",
         "Zeile 2: Das Ablaufdatum"},
        {"# Netscape HTTP Cookie File\n\xC3\n", "Die Cookie-Datei ist keine Textdatei"},
    };
    for (const auto& [text, reason] : cases) {
        try {
            check_cookie_file(text, NOW);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const UserError& e) {
            // rfind with position 0 can match only at the start, so this is a prefix check and the
            // table may hold just the beginning of a long message.
            EXPECT_EQ(std::string(e.what()).rfind(reason, 0), 0u) << e.what();
            EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos);
            EXPECT_EQ(e.kind(), ErrorKind::BadInput);
        }
    }
}

}  // namespace
}  // namespace velunor::settings
