#pragma once
// Unicode name normalisation shared by directory searches and the drive.

// Replaces the NUL-terminated UTF-8 `text` in place by its NFKC form when that form is shorter
// (in bytes); otherwise, or when the text is not valid UTF-8, leaves it as it is.
void Vant_NormallizeString(char* text);
