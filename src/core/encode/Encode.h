#pragma once
// Encoders and decoders for the texts exchanged with the service, and the content-type table.
// All work on NUL-terminated UTF-8 bytes. Results are new strings from VTMem_Allocate that the
// caller releases with VTMem_Free, except the two in-place decoders and WOSGetMimeType.
//
// Length arguments: the number of input bytes to process; 0 means strlen + 1, so that the
// terminating NUL is processed too and copies itself into the output.
#include <cstdint>
#include <cwchar>

// The identifier the service uses in paths instead of the folder name "Files shared with me".
inline constexpr const char kSharedWithMeFolderId[] = "69A884C0-9F3B-4736-AF57-CCA7C3CDC1B8";
inline constexpr const char kSharedWithMeFolderName[] = "Files shared with me";

// Letters, digits and NUL copied; every other byte, "/" included, becomes "%xx" (lower case).
char* WOSUrlEncodeUTF8(const char* text, unsigned long length);
// The path form: like WOSUrlEncodeUTF8 but "/" is kept. "Files shared with me" and the rest of
// its path component are first replaced by the shared-folder identifier.
char* SDUrlEncodeUTF8(const char* path, unsigned long length);
// "&" "<" ">" become numeric references; null for a null text.
char* WOSXmlEncode(const char* text);
// The five named HTML entities.
char* GHTMLEncodeUTF8(const char* text, unsigned long length);

// Decodes "&lt;" "&gt;" "&amp;" "&quot;" "&apos;" and numeric references in place. Anything that is
// not a complete reference, or names no valid character, is left as it is.
void HtmlDecode_Inplace(char* text, unsigned long length);
// Decodes the escapes of a JSON string value in place: "\/" "\\" and "\uXXXX" (as UTF-8, surrogate
// pairs joined). Any other backslash pair stays as written.
void InplaceUDecode(char* text);

// 32-bit wide text to UTF-8 through iconv; null for a null text. A character iconv cannot convert
// ends the output there.
char* WOSUnicodeToUTF8(const wchar_t* wideText);

// Standard Base64 with "=" padding, a line feed after every 72 characters and one at the end.
char* WOSBase64EncodeNoCRLF(const unsigned char* data, unsigned long length);
// Skips every character outside the alphabet. The result has strlen(text) bytes (at least 1) and is
// not NUL-terminated; `length` receives the decoded count. Null for a null text.
unsigned char* WOSBase64Decode(const char* text, unsigned long* length);

// Content type for a file name or URL; points into a constant table.
const char* WOSGetMimeType(const char* name);

// Time strings from the service are not parsed here: always 0.
uint64_t GetTimeFromZString(const char* text);
uint64_t GetTimeFromString(const char* text);

// Scanning helpers: false when the position (or the last one examined) is at or past `length`.
bool LookAhead_1C(const char* buffer, unsigned long pos, unsigned long length, char c);
bool LookAhead_1C_IsDigit(const char* buffer, unsigned long pos, unsigned long length);
bool LookAhead_1C_IsHex(const char* buffer, unsigned long pos, unsigned long length);
bool LookAhead_3C(const char* buffer, unsigned long pos, unsigned long length, const char* three);
bool LookAhead_4C(const char* buffer, unsigned long pos, unsigned long length, const char* four);
bool LookAhead_5C(const char* buffer, unsigned long pos, unsigned long length, const char* five);
bool IsHex(char c);
int GetHexValueFromChar(char c);  // 0 to 15; 0 for a non-hexadecimal character
