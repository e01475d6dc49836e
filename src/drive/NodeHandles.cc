#include "drive/NodeHandles.h"

#include <fuse_lowlevel.h>
#include <linux/fuse.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>

#include "core/trace/Trace.h"

namespace {

// Lock order: gTableLock is taken alone; no callback of the drive runs while it is held.
std::mutex gTableLock;
std::condition_variable gUnpinned;
// Every open handle and its node, and the open handles of each node.
std::unordered_map<uint64_t, uint64_t> gNodeOfHandle;
std::multimap<uint64_t, uint64_t> gHandlesOfNode;
// Handles lent to requests being answered now, with how many requests hold each.
std::unordered_map<uint64_t, int> gPins;
// Opens and creates read but not yet answered: their request ids and nodes (a create's node is
// the folder; the new node comes with the reply).
struct PendingOpen {
    uint32_t opcode;
    uint64_t nodeid;
};
std::unordered_map<uint64_t, PendingOpen> gPendingOpens;

// The handle this thread lent to the request it is answering, and that request's id.
struct Lent {
    uint64_t fh = 0;
    uint64_t unique = 0;
    bool held = false;
};
thread_local Lent tLent;

void Unpin(uint64_t fh) {
    auto pin = gPins.find(fh);
    if (pin == gPins.end()) return;
    if (--pin->second == 0) gPins.erase(pin);
    gUnpinned.notify_all();
}

// Gives back what this thread lent, when the request it was lent to is done.
void ReturnLent() {
    if (!tLent.held) return;
    std::lock_guard<std::mutex> hold(gTableLock);
    Unpin(tLent.fh);
    tLent = Lent{};
}

void Link(uint64_t nodeid, uint64_t fh) {
    if (fh == 0 || nodeid == 0) return;
    std::lock_guard<std::mutex> hold(gTableLock);
    if (!gNodeOfHandle.emplace(fh, nodeid).second) return;
    gHandlesOfNode.emplace(nodeid, fh);
}

ssize_t ReadRequest(int fd, void* buf, size_t length, void*) {
    // The previous request of this thread has been answered by now.
    ReturnLent();
    const ssize_t n = ::read(fd, buf, length);
    if (n > 0) NodeHandles_OnRequest(buf, static_cast<size_t>(n));
    return n;
}

ssize_t WriteReply(int fd, struct iovec* iov, int count, void*) {
    NodeHandles_OnReply(iov, count);
    return ::writev(fd, iov, count);
}

}  // namespace

bool NodeHandles_Install(fuse_session* session) {
    if (session == nullptr) return false;
    static const fuse_custom_io io = {WriteReply, ReadRequest, nullptr, nullptr};
    const int rc = fuse_session_custom_io(session, &io, fuse_session_fd(session));
    if (rc != 0) {
        TracePrintf(1, "[Drive]request hooks refused: %d\n", rc);
        return false;
    }
    return true;
}

void NodeHandles_OnRequest(void* request, size_t length) {
    if (length < sizeof(fuse_in_header)) return;
    fuse_in_header header{};
    memcpy(&header, request, sizeof(header));
    if (header.len > length) return;
    auto* body = static_cast<char*>(request) + sizeof(header);
    const size_t bodyLength = header.len - sizeof(header);
    switch (header.opcode) {
        case FUSE_OPEN:
        case FUSE_CREATE: {
            std::lock_guard<std::mutex> hold(gTableLock);
            gPendingOpens[header.unique] = PendingOpen{header.opcode, header.nodeid};
            break;
        }
        case FUSE_GETATTR: {
            if (bodyLength < sizeof(fuse_getattr_in)) return;
            fuse_getattr_in in{};
            memcpy(&in, body, sizeof(in));
            if ((in.getattr_flags & FUSE_GETATTR_FH) != 0) return;
            std::lock_guard<std::mutex> hold(gTableLock);
            auto handle = gHandlesOfNode.find(header.nodeid);
            if (handle == gHandlesOfNode.end()) return;
            in.getattr_flags |= FUSE_GETATTR_FH;
            in.fh = handle->second;
            memcpy(body, &in, sizeof(in));
            ++gPins[in.fh];
            tLent = Lent{in.fh, header.unique, true};
            break;
        }
        default:
            break;
    }
}

void NodeHandles_OnReply(const struct iovec* iov, int count) {
    if (count < 1 || iov[0].iov_len < sizeof(fuse_out_header)) return;
    fuse_out_header header{};
    memcpy(&header, iov[0].iov_base, sizeof(header));
    if (header.unique == 0) return;  // a notification
    // The request is answered: the library is done with a handle lent to it.
    if (tLent.held && header.unique == tLent.unique) ReturnLent();
    PendingOpen open{};
    {
        std::lock_guard<std::mutex> hold(gTableLock);
        auto pending = gPendingOpens.find(header.unique);
        if (pending == gPendingOpens.end()) return;
        open = pending->second;
        gPendingOpens.erase(pending);
    }
    if (header.error != 0 || count < 2) return;
    const auto* payload = static_cast<const char*>(iov[1].iov_base);
    const size_t payloadLength = iov[1].iov_len;
    if (payloadLength < sizeof(fuse_open_out)) return;
    fuse_open_out out{};
    if (open.opcode == FUSE_OPEN) {
        memcpy(&out, payload, sizeof(out));
        Link(open.nodeid, out.fh);
        return;
    }
    // A create answers with the new node's entry followed by the open handle.
    if (payloadLength < sizeof(uint64_t) + sizeof(fuse_open_out)) return;
    uint64_t nodeid = 0;
    memcpy(&nodeid, payload, sizeof(nodeid));
    memcpy(&out, payload + payloadLength - sizeof(out), sizeof(out));
    Link(nodeid, out.fh);
}

void NodeHandles_Forget(uint64_t fh) {
    std::unique_lock<std::mutex> hold(gTableLock);
    auto node = gNodeOfHandle.find(fh);
    if (node != gNodeOfHandle.end()) {
        auto range = gHandlesOfNode.equal_range(node->second);
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second == fh) {
                gHandlesOfNode.erase(it);
                break;
            }
        }
        gNodeOfHandle.erase(node);
    }
    // A request answered by this very thread cannot be waited for (it is the caller).
    if (tLent.held && tLent.fh == fh) {
        Unpin(fh);
        tLent = Lent{};
    }
    gUnpinned.wait(hold, [fh] { return gPins.find(fh) == gPins.end(); });
}

size_t NodeHandles_Count() {
    std::lock_guard<std::mutex> hold(gTableLock);
    return gNodeOfHandle.size();
}
