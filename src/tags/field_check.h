#pragma once

#include "tags/tags.h"

namespace velunor::tags {

/// Refuses values a person typed that no format stores as meant, before anything is
/// written: a year that is neither `YYYY` nor a real date `YYYY-MM-DD`, a track or
/// disc number that is not `n` or `n/m` with 1 ≤ n ≤ m ≤ 65535 (the MP4 number
/// atoms hold 16 bits), and texts longer than a WMA attribute holds. Values are
/// judged trimmed; an empty value (delete) always passes. Throws UserError (400)
/// with the German sentence that names the field.
void check_values(const TagValues& values);

}  // namespace velunor::tags
