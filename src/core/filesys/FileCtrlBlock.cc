#include "core/filesys/FileCtrlBlock.h"

#include <mutex>
#include <unordered_map>

namespace {

// Identity -> live block, so that a RunTimeData value is only ever turned back into a block
// that still exists.
std::mutex gBlockRegistryLock;
std::unordered_map<int64_t, FileCtrlBlock*>& BlockRegistry() {
    static auto* registry = new std::unordered_map<int64_t, FileCtrlBlock*>();
    return *registry;
}
std::atomic<int64_t> gNextIdentity{kFirstBlockIdentity};

}  // namespace

FileCtrlBlock::FileCtrlBlock(const char* path, uint64_t shareMode)
    : m_ShareMode(shareMode),
      m_Path(path != nullptr ? path : ""),
      m_Identity(gNextIdentity++),
      m_RefLock(VTLock_Create()) {
    std::lock_guard<std::mutex> guard(gBlockRegistryLock);
    BlockRegistry()[m_Identity] = this;
}

FileCtrlBlock::~FileCtrlBlock() {
    {
        std::lock_guard<std::mutex> guard(gBlockRegistryLock);
        BlockRegistry().erase(m_Identity);
    }
    if (m_RefLock != nullptr) VTLock_Destroy(m_RefLock);
}

FileCtrlBlock* FileCtrlBlock::FromIdentity(int64_t identity) {
    std::lock_guard<std::mutex> guard(gBlockRegistryLock);
    auto it = BlockRegistry().find(identity);
    return it == BlockRegistry().end() ? nullptr : it->second;
}

LONG FileCtrlBlock::AddRef() {
    VTLockGuard guard(m_RefLock);
    return ++m_RefCount;
}

void FileCtrlBlock::Release() {
    LONG left;
    {
        VTLockGuard guard(m_RefLock);
        left = --m_RefCount;
    }
    if (left == 0) delete this;
}
