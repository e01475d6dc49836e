// The cache-manager half of FileMgr.

#include "core/filesys/FileMgr.h"

namespace {
constexpr uint64_t kDefaultMaxCacheMB = 10000;
}  // namespace

uint64_t gMaxCacheSize = kDefaultMaxCacheMB;
