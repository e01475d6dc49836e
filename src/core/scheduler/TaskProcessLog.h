#pragma once
// History of finished runs of backup, keep-sub-task and repeating tasks ("processlog.db").
// Nothing in the client reads it back.
#include <cstdint>
#include <mutex>
#include <string>

#include "core/os/OS.h"
#include "core/scheduler/SqliteUtil.h"

namespace vt::sched {

class TaskProcessLog {
public:
    // Opens or creates "<folder>/processlog.db". 0, or VTTS_E_FAILED.
    DWORD Initialize(const std::string& folder);
    int AddProcessLogItem(const char* taskId, const char* name, const char* startText,
                          const char* stopText, const char* reason, int32_t total, int32_t failed,
                          int32_t processed, int32_t type, bool useTrans);
    void Close();

private:
    std::recursive_mutex lock_;
    Db db_;
    NestedTrans trans_;
    Stmt insert_;
};

}  // namespace vt::sched
