#pragma once
// Byte counts as the client shows them to the user (status, quota, transfers).
#include <cstdint>
#include <string>

// "%llu Bytes" below 1025, else KB, MB (above 1 MiB), GB (from 1 GiB), TB (above 1 TiB),
// with three decimals ("%6.3f", so short values are padded on the left).
std::string FormatBytes(uint64_t n);
// The same without the bytes form: below 1 MiB + 1 always in KB.
std::string GetSizeStr(uint64_t n);
