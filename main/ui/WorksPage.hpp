#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <QString>

#include "Core/JsonValues.hpp"

namespace ovra {

// The user's words for a work's state: its "status", or for a finished PSD work what its "quality" still
// asks for.
QString qualityStatus(const Json& record);

// The time column of a work: "MM-dd HH:mm" in the local time zone for an internet date-time, otherwise
// the first 16 characters of `created` unchanged.
QString recordDate(const std::string& created);

// printf-style formatting by the C library, whose rounding of halves (to even, on the exact binary value)
// is the one the documented figures follow; Qt's own formatter rounds them up.
QString formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));

// "charged_credits" with three significant digits.
QString chargedCredits(const Json& record);

// The member `key` of `value` without copying it; a null value when `value` is no object or lacks it.
const Json& memberOf(const Json& value, std::string_view key);

// The number member `key` of `value` cut to a whole number and held within [lowest, highest]: outside
// input may carry any magnitude, and converting one that does not fit would be undefined.
std::int64_t wholeNumber(const Json& value, std::string_view key, std::int64_t lowest, std::int64_t highest);

}  // namespace ovra
