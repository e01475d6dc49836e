/*
 * Worker threads take items from one deque guarded by `lock_`, hand each to the handler registered
 * for its type, and, for sub-task items (nonzero index), write the outcome back to the task's rows
 * through `subTasks_`. Sub-task items are counted against kAsyncQueueMaxSubTasks until a worker
 * has settled them, and `settled_` wakes callers waiting for room or for the queue to drain. Items
 * that change one path run one at a time per path: `uploading_` holds the paths being worked on,
 * and NextRunnable skips items held back by them. Start must come before AddTask or TryAddSubTask
 * accept anything; Stop drops queued items, joins the workers, and leaves the queue refusing work
 * until Start runs again.
 */
#include "core/scheduler/AsyncTaskQueue.h"

#include "core/scheduler/SchedulerState.h"
#include "core/trace/Trace.h"

namespace vt::sched {
namespace {
// A null pointer becomes an empty optional, so a missing parameter stays distinct from an empty
// string all the way to the handler.
OptText Opt(const char* s) {
    return s != nullptr ? OptText(s) : std::nullopt;
}
// Gives null back for an empty optional; the pointer is valid only while the OptText it came from
// is alive and unchanged.
const char* Raw(const OptText& s) {
    return s ? s->c_str() : nullptr;
}
}  // namespace

// Threads are spawned while `lock_` is held, so a new worker blocks on its first wait until Start
// returns. With `workers` at 0 the queue counts as started, but nothing drains it.
void AsyncTaskQueue::Start(DWORD workers, SubTaskDB* subTasks) {
    std::lock_guard<std::mutex> g(lock_);
    // A second Start is ignored, even with other arguments. After Stop has cleared `started_`,
    // Start may run again.
    if (started_) return;
    started_ = true;
    // Stop leaves `stopping_` set, which makes every add method refuse work; only a new Start
    // clears it.
    stopping_ = false;
    subTasks_ = subTasks;
    for (DWORD i = 0; i < workers; ++i) workers_.emplace_back([this] { WorkerLoop(); });
}

bool AsyncTaskQueue::Started() {
    std::lock_guard<std::mutex> g(lock_);
    return started_ && !stopping_;
}

// The caller must hold `lock_`. Only one worker is woken; if that worker cannot take the item
// because its path is busy, the item waits until a path-bound item finishes and wakes all workers.
void AsyncTaskQueue::Append(Item item) {
    items_.push_back(std::move(item));
    available_.notify_one();
}

void AsyncTaskQueue::AddTask(const char* type, const char* para1, const char* para2,
                             const char* para3) {
    if (type == nullptr) return;
    std::lock_guard<std::mutex> g(lock_);
    if (!started_ || stopping_) return;
    // Only queued items are compared, not running ones. The type is compared case-insensitively,
    // and para1 too, with null treated as "": queued ("DIR", "/a") makes AddTask("dir", "/A", ...)
    // a no-op.
    for (const Item& it : items_) {
        if (EqualsNoCase(it.type.c_str(), type) &&
            EqualsNoCase(Raw(it.para1) ? Raw(it.para1) : "", para1 ? para1 : ""))
            return;
    }
    // Index 0 and an empty taskId mark a plain job. It never counts toward subTaskCount_, and
    // Process settles no row for it.
    Append(Item{type, Opt(para1), Opt(para2), Opt(para3), 0, {}});
}

void AsyncTaskQueue::AddSubTask(const char* taskId, DWORD index, const char* type,
                                const char* para1, const char* para2, const char* para3) {
    std::lock_guard<std::mutex> g(lock_);
    // Unlike TryAddSubTask, this ignores `started_` and the cap. Before Start the item simply
    // waits, because no worker exists yet.
    if (stopping_) return;
    // Counted at enqueue time and lowered only after a worker has processed the item, so the count
    // covers both queued and running sub-tasks.
    ++subTaskCount_;
    Append(Item{type ? type : "", Opt(para1), Opt(para2), Opt(para3), index, taskId ? taskId : ""});
}

bool AsyncTaskQueue::TryAddSubTask(const char* taskId, DWORD index, const char* type,
                                   const char* para1, const char* para2, const char* para3) {
    std::lock_guard<std::mutex> g(lock_);
    // Without workers nothing would ever drain the queue; the pass then does the work itself.
    if (!started_ || stopping_ || workers_.empty() || subTaskCount_ >= kAsyncQueueMaxSubTasks)
        return false;
    ++subTaskCount_;
    Append(Item{type ? type : "", Opt(para1), Opt(para2), Opt(para3), index, taskId ? taskId : ""});
    return true;
}

int64_t AsyncTaskQueue::PendingSubTasks() {
    std::lock_guard<std::mutex> g(lock_);
    return subTaskCount_;
}

bool AsyncTaskQueue::WaitForRoom(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> g(lock_);
    // The predicate is checked again on every `settled_` signal; a Stop ends the wait as well.
    settled_.wait_until(g, deadline, [this] {
        return !started_ || stopping_ || subTaskCount_ < kAsyncQueueMaxSubTasks;
    });
    // Recomputed after the wait, so the result reflects the state at return, not the reason the
    // wait ended.
    return started_ && !stopping_ && subTaskCount_ < kAsyncQueueMaxSubTasks;
}

bool AsyncTaskQueue::WaitDrained(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> g(lock_);
    // Stop zeroes subTaskCount_, so a wait ended by a stop also reports drained. A queue that was
    // never started and holds no sub-tasks returns true at once.
    settled_.wait_until(g, deadline, [this] { return stopping_ || subTaskCount_ == 0; });
    return subTaskCount_ == 0;
}

// The workers are moved out under the lock and joined after it is released, because a worker must
// take `lock_` again to finish its current item. `started_` stays true until the joins end, so a
// Start during a stop returns early.
void AsyncTaskQueue::Stop() {
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> g(lock_);
        stopping_ = true;
        // Dropped items never reach Process, so their sub-task rows keep whatever state they had
        // in the database.
        items_.clear();
        subTaskCount_ = 0;
        workers.swap(workers_);
    }
    available_.notify_all();
    settled_.notify_all();
    // A worker still in Process completes its item. Its decrement is guarded by `subTaskCount_ >
    // 0`, because Stop has already zeroed the count.
    for (std::thread& t : workers) t.join();
    std::lock_guard<std::mutex> g(lock_);
    started_ = false;
}

// Only sub-task items with a path in para1 qualify. A plain job with the same type is never
// serialised.
bool AsyncTaskQueue::IsUpload(const Item& item) {
    if (item.index == 0 || !item.para1) return false;
    for (const char* type : {"PUT", "DPUT", "BPUT"}) {
        if (EqualsNoCase(item.type.c_str(), type)) return true;
    }
    return false;
}

// Covers uploads plus deletes and folder creation; in WorkerLoop the `upload` flag means any
// path-bound item, not only uploads.
bool AsyncTaskQueue::IsPathBound(const Item& item) {
    if (IsUpload(item)) return true;
    if (item.index == 0 || !item.para1) return false;
    for (const char* type : {"DELETE", "DELETEFOLDER", "MKCOL", "DMKCOL"}) {
        if (EqualsNoCase(item.type.c_str(), type)) return true;
    }
    return false;
}

bool AsyncTaskQueue::PathBusy(const std::string& path) {
    std::lock_guard<std::mutex> g(lock_);
    if (uploading_.count(path) != 0) return true;
    for (const Item& it : items_) {
        // Only path-bound items count, so a queued "DIR" job for the same path does not make it
        // busy.
        if (IsPathBound(it) && *it.para1 == path) return true;
    }
    return false;
}

// The caller holds `lock_`. Example: with "/a" in uploading_ and a queue of [PUT /a, DELETE /a,
// DIR x], PUT is skipped and adds "/a" to passed, DELETE is skipped because of passed, and DIR is
// returned.
std::deque<AsyncTaskQueue::Item>::iterator AsyncTaskQueue::NextRunnable() {
    std::set<std::string> passed;
    for (auto it = items_.begin(); it != items_.end(); ++it) {
        if (!IsPathBound(*it)) return it;
        const std::string& path = *it->para1;
        // An older request for the path still queued ahead also keeps this one back.
        if (uploading_.count(path) == 0 && passed.count(path) == 0) return it;
        passed.insert(path);
    }
    return items_.end();
}

void AsyncTaskQueue::WorkerLoop() {
    for (;;) {
        Item item;
        bool upload = false;
        {
            std::unique_lock<std::mutex> g(lock_);
            std::deque<Item>::iterator next;
            // `next` is set inside the predicate and used under the same lock hold, so the
            // iterator is still valid when it is erased.
            available_.wait(g, [&] {
                if (stopping_) return true;
                next = NextRunnable();
                return next != items_.end();
            });
            // A stop ends the worker even when runnable items remain; Stop clears them anyway.
            if (stopping_) return;
            item = std::move(*next);
            items_.erase(next);
            upload = IsPathBound(item);
            // The path is claimed before the lock is released, so no other worker can pick a later
            // item for the same path in between.
            if (upload) uploading_.insert(*item.para1);
        }
        // Runs without `lock_`, so other workers and the add methods continue while a handler
        // works.
        Process(item);
        {
            std::lock_guard<std::mutex> g(lock_);
            // Plain jobs never raised the count, so only sub-task items lower it.
            if (item.index != 0 && subTaskCount_ > 0) --subTaskCount_;
            // erase(find) removes a single entry of the multiset, whereas erase(key) would remove
            // every entry for the path.
            if (upload) uploading_.erase(uploading_.find(*item.para1));
        }
        // Signalled after the lock is released, so woken waiters do not block on it at once.
        if (item.index != 0) settled_.notify_all();
        // A held-back upload of the same path may go now.
        if (upload) available_.notify_all();
    }
}

// A type with no registered handler counts as VTTS_OUTCOME_DONE, so its sub-task row is deleted.
// The pointers handed to the handler point into `item` and are valid only during the call.
void AsyncTaskQueue::Process(const Item& item) {
    VTTS_HANDLER handler = FindHandler(item.type.c_str());
    VTTSOutcome outcome = VTTS_OUTCOME_DONE;
    if (handler != nullptr) {
        VTTSSubTaskItem it{};
        it.stage = VTTS_STAGE_ASYNC;
        // A plain job gets a null taskId, which lets a handler tell it from a sub-task.
        it.taskId = item.index != 0 ? item.taskId.c_str() : nullptr;
        it.type = item.type.c_str();
        it.para1 = Raw(item.para1);
        it.para2 = Raw(item.para2);
        it.para3 = Raw(item.para3);
        it.index = item.index;
        outcome = handler(&it);
    }
    // Plain jobs, and a queue started without a SubTaskDB, settle no row.
    if (item.index == 0 || subTasks_ == nullptr) return;
    // Settled here; the failure count of the pass is not touched, the next pass retries.
    WorkerRef w = subTasks_->GetSubTaskDB(item.taskId);
    // SUCCESS and DONE delete the row, FAILURE marks it failed, and LEAVE keeps whatever state the
    // handler left on the row.
    switch (outcome) {
        case VTTS_OUTCOME_SUCCESS:
        case VTTS_OUTCOME_DONE:
            w->DelSubTaskItem(static_cast<int32_t>(item.index), true);
            break;
        case VTTS_OUTCOME_FAILURE:
            w->SetSubTaskItemState(static_cast<int32_t>(item.index), VTTS_SUB_FAILED, true);
            break;
        case VTTS_OUTCOME_LEAVE:
            break;
    }
}

}  // namespace vt::sched
