#pragma once
// The SQLite helpers live in core/db; scheduler code names them in its own namespace.
#include "core/db/SqliteUtil.h"

namespace vt::sched {
using namespace vt::db;
}  // namespace vt::sched
