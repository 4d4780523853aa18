/*
 * Pins down which typed values check_values takes and which it refuses, word for word. One table
 * holds field, value and expected sentence; the loop hands each pair to check_values alone and
 * compares the sentence with whichever outcome comes, a normal return or a UserError. No audio
 * file is involved, so the cases cover only the rules for the text itself: form, number range and
 * length.
 */
#include "tags/field_check.h"

#include <gtest/gtest.h>

#include "core/user_error.h"

namespace velunor::tags {
namespace {

// What a person types into one field, and the sentence it is refused with (empty:
// taken).
TEST(FieldCheck, YearTrackDiscAndLengthAreJudgedAsTyped) {
    struct Case {
        std::string field, value, refusal;
    } cases[] = {
        {"year", "2021", ""},
        {"year", " 2021-03-14 ", ""},
        {"year", "2024-02-29", ""},
        {"year", "", ""},
        {"year", "20x1",
         "Jahr bitte als JJJJ oder JJJJ-MM-TT angeben (z. B. 2021 oder 2021-03-14)."},
        {"year", "2023-02-29",
         "Jahr bitte als JJJJ oder JJJJ-MM-TT angeben (z. B. 2021 oder 2021-03-14)."},
        {"year", "2021-13-01",
         "Jahr bitte als JJJJ oder JJJJ-MM-TT angeben (z. B. 2021 oder 2021-03-14)."},
        {"year", "21", "Jahr bitte als JJJJ oder JJJJ-MM-TT angeben (z. B. 2021 oder 2021-03-14)."},
        {"track", "3", ""},
        {"track", "12/12", ""},
        {"disc", "1/2", ""},
        {"track", "x", "Titelnummer bitte als Zahl oder Zahl/Anzahl angeben (z. B. 3 oder 3/12)."},
        {"track", "3/", "Titelnummer bitte als Zahl oder Zahl/Anzahl angeben (z. B. 3 oder 3/12)."},
        {"track", "-3", "Titelnummer bitte als Zahl oder Zahl/Anzahl angeben (z. B. 3 oder 3/12)."},
        {"track", "14/12", "Titelnummer: 14 ist größer als die Anzahl 12."},
        {"disc", "0", "CD-Nummer muss zwischen 1 und 65535 liegen."},
        {"track", "70000", "Titelnummer muss zwischen 1 und 65535 liegen."},
        {"title", std::string(32766, 'a'), ""},
        {"title", std::string(32767, 'a'), "Titel ist zu lang (höchstens 32766 Zeichen)."},
        // A character outside the basic plane takes two UTF-16 units in WMA.
        {"lyrics",
         [] {
             // Four UTF-8 bytes and two UTF-16 units per character: 16384 of them make 32768
             // units, just over the limit of 32766, while a count of characters would let the text
             // pass.
             std::string s;
             for (int i = 0; i < 16384; ++i) s += "\xF0\x9F\x8E\xB5";
             return s;
         }(),
         "Songtext ist zu lang (höchstens 32766 Zeichen)."},
        {"unknown", "20x1", ""},
    };
    for (const auto& k : cases) {
        // The long title and lyrics values would flood the trace, so only 20 bytes are shown.
        SCOPED_TRACE(k.field + "=" + k.value.substr(0, 20));
        try {
            check_values({{k.field, k.value}});
            // Reached only when nothing was thrown, so a case that expects a refusal fails here
            // against the empty string.
            EXPECT_EQ(k.refusal, "");
        } catch (const UserError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::BadInput);
            EXPECT_EQ(std::string(e.what()), k.refusal);
        }
    }
}

}  // namespace
}  // namespace velunor::tags
