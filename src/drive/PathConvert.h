#pragma once
// Turning the kernel's path of a request into the volume path the catalogue knows. Programs may
// type a name in another Unicode normal form than the one stored, so each non-ASCII component is
// resolved to the form that exists.

#include <functional>
#include <string>

// Whether a volume path exists in the catalogue.
using PathExistsFn = std::function<bool(const std::string& path)>;

// Removes a blank at the start, after a "/" (also after other removed blanks), and before a "/"
// or the end of the path; inner blanks stay.
void TrimeUri(std::string& path);
// The volume path: ASCII paths trimmed; other components tried as NFD, NFKC, unchanged and NFC
// against `exists`, kept unchanged when none exists; a "~~~" suffix kept aside; finally "?" becomes
// "_".
std::string GetStringData(const std::string& path, const PathExistsFn& exists);
// The same without the "?" replacement.
std::string GetCStringByParts(const std::string& path, const PathExistsFn& exists);
