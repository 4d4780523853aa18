#pragma once

#include <string>
#include <string_view>

// How alike a catalogue hit is to the song that is wanted.
namespace velunor::lookup {

/// The comparison form of a name or title: lower-cased, featured artists dropped,
/// apostrophes and full stops removed, other punctuation as blanks, blanks
/// collapsed. "Don't Stop (feat. X)" becomes "dont stop", "AC/DC" "ac dc".
std::string norm(std::string_view text);

/// Gestalt pattern matching of the wanted text `a` against the candidate `b`,
/// over code points: twice the matched length over the total length. Equal to
/// Python's difflib.SequenceMatcher(None, a, b).ratio(), including its rule that
/// code points frequent in a long `b` cannot start a match, so the two roles are
/// not interchangeable.
double ratio(std::u32string_view a, std::u32string_view b);
double ratio(std::string_view a, std::string_view b);

/// The similarity of a candidate's artist and title to the wanted ones, 0 to 1,
/// unrounded: title weighs 0.6 and artist 0.4 (an unwanted artist counts 0.6), or
/// the similarity of both joined when that is higher.
double score(std::string_view want_artist, std::string_view want_title, std::string_view artist,
             std::string_view title);

/// `x` to the nearest multiple of 0.001, decided on the exact value of the double,
/// ties to the even digit: the same number as Python's round(x, 3).
double round_score(double x);

}  // namespace velunor::lookup
