// The bookkeeping between the kernel's requests and the library's replies: which handles are
// open on which node, and which attribute requests get one.
#include <gtest/gtest.h>
#include <linux/fuse.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "drive/NodeHandles.h"

namespace {

struct GetattrRequest {
    fuse_in_header header;
    fuse_getattr_in in;
};

GetattrRequest Getattr(uint64_t unique, uint64_t nodeid, uint64_t fh = 0) {
    GetattrRequest r{};
    r.header.len = sizeof r;
    r.header.opcode = FUSE_GETATTR;
    r.header.unique = unique;
    r.header.nodeid = nodeid;
    if (fh != 0) {
        r.in.getattr_flags = FUSE_GETATTR_FH;
        r.in.fh = fh;
    }
    return r;
}

void Request(uint32_t opcode, uint64_t unique, uint64_t nodeid) {
    fuse_in_header header{};
    header.len = sizeof header;
    header.opcode = opcode;
    header.unique = unique;
    header.nodeid = nodeid;
    NodeHandles_OnRequest(&header, sizeof header);
}

void Reply(uint64_t unique, int error, std::vector<char> payload) {
    fuse_out_header header{};
    header.len = static_cast<uint32_t>(sizeof header + payload.size());
    header.error = error;
    header.unique = unique;
    iovec iov[2] = {{&header, sizeof header}, {payload.data(), payload.size()}};
    NodeHandles_OnReply(iov, payload.empty() ? 1 : 2);
}

std::vector<char> OpenOut(uint64_t fh) {
    fuse_open_out out{};
    out.fh = fh;
    std::vector<char> bytes(sizeof out);
    memcpy(bytes.data(), &out, sizeof out);
    return bytes;
}

std::vector<char> CreateOut(uint64_t nodeid, uint64_t fh) {
    fuse_entry_out entry{};
    entry.nodeid = nodeid;
    std::vector<char> bytes(sizeof entry);
    memcpy(bytes.data(), &entry, sizeof entry);
    const std::vector<char> open = OpenOut(fh);
    bytes.insert(bytes.end(), open.begin(), open.end());
    return bytes;
}

// The handle an attribute request for `nodeid` ends up with (0: none); the request is answered.
uint64_t HandleGiven(uint64_t unique, uint64_t nodeid, uint64_t fh = 0) {
    GetattrRequest r = Getattr(unique, nodeid, fh);
    NodeHandles_OnRequest(&r, sizeof r);
    const uint64_t given = (r.in.getattr_flags & FUSE_GETATTR_FH) != 0 ? r.in.fh : 0;
    Reply(unique, 0, {});
    return given;
}

TEST(NodeHandles, AttributeRequestsOfOpenNodesGetAHandle) {
    Request(FUSE_OPEN, 1, 42);
    Reply(1, 0, OpenOut(0x1000));
    Request(FUSE_CREATE, 2, 7);  // the folder's node; the new one comes with the reply
    Reply(2, 0, CreateOut(43, 0x2000));
    Request(FUSE_OPEN, 3, 44);
    Reply(3, -EACCES, {});  // refused: nothing to link
    EXPECT_EQ(NodeHandles_Count(), 2u);

    EXPECT_EQ(HandleGiven(10, 42), 0x1000u);
    EXPECT_EQ(HandleGiven(11, 43), 0x2000u);
    EXPECT_EQ(HandleGiven(12, 44), 0u);
    EXPECT_EQ(HandleGiven(13, 7), 0u);
    // One the kernel already gave stays.
    EXPECT_EQ(HandleGiven(14, 42, 0x3000), 0x3000u);

    NodeHandles_Forget(0x1000);
    NodeHandles_Forget(0x2000);
    EXPECT_EQ(HandleGiven(15, 42), 0u);
    EXPECT_EQ(NodeHandles_Count(), 0u);
}

TEST(NodeHandles, ForgettingWaitsForTheRequestTheHandleWasLentTo) {
    Request(FUSE_OPEN, 20, 50);
    Reply(20, 0, OpenOut(0x5000));
    GetattrRequest r = Getattr(21, 50);
    NodeHandles_OnRequest(&r, sizeof r);
    ASSERT_EQ(r.in.fh, 0x5000u);

    std::atomic<bool> forgotten{false};
    std::thread release([&] {
        NodeHandles_Forget(0x5000);
        forgotten = true;
    });
    // The release cannot end while the request still holds the handle. (Not a timing check:
    // the flag is only read again after the reply below.)
    for (int i = 0; i < 1000 && !forgotten.load(); ++i) std::this_thread::yield();
    EXPECT_FALSE(forgotten.load());
    Reply(21, 0, {});
    release.join();
    EXPECT_TRUE(forgotten.load());
    EXPECT_EQ(NodeHandles_Count(), 0u);
}

}  // namespace
