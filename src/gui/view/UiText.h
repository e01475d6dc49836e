#pragma once
// The texts the windows show: the service's user-interface strings by id, with the English text
// as the fallback. A string from the service that is used as a format must ask for exactly the
// same values as the English one; any other is ignored (a "%s" where a number goes, or a "%n",
// would read or write memory the caller never passed).
#include <functional>
#include <string>

// The service's string for `id`, or `fallback` when it has none (or an empty one).
std::string UiText(int id, const char* fallback);

// printf-style formatting of the string for `id`, or of `fallback` when the service's string
// does not take the same conversions in the same order. `id` < 0: always the fallback.
std::string UiFormat(int id, const char* fallback, ...);

// True when both formats take the same conversions in the same order ("%%" takes none).
bool UiFormatsCompatible(const char* given, const char* expected);

// The text with every byte sequence that is not UTF-8 replaced by U+FFFD: names from the cloud
// and strings from the service reach the widgets only this way.
std::string ValidUtf8(const std::string& text);

// Where the strings come from (tests replace it; default: VTFileSys_GetString).
using UiTextLookup = std::function<std::string(int id)>;
void UiText_SetLookup(UiTextLookup lookup);
