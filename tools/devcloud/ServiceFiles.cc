// Listing, file information and the name-space calls.
#include <filesystem>

#include "Chaos.h"
#include "ServiceImpl.h"

namespace devcloud {
namespace {

// The root always exists. Any other path must be a stored item marked as a folder in the owner's
// space.
bool FolderExists(Store& s, const std::string& owner, const std::string& path) {
    if (path == "/") return true;
    auto it = s.Get(owner, path);
    return it && it->folder;
}

// Kinds treated as fixed places: OpMkdir reports them as existing, FileInfo invents a folder for
// them, and OpMove and OpCommit refuse them as destinations, apart from shared tops in OpCommit.
bool IsSpecial(Target::Kind k) {
    return k == Target::kRoot || k == Target::kSharedRoot || k == Target::kTeamTop ||
           k == Target::kSharedTop;
}

// Replaces the leading part from with to, so from must be a prefix of path. Example: ("/a/b/c",
// "/a", "/x") gives "/x/b/c".
std::string Rebase(const std::string& path, const std::string& from, const std::string& to) {
    return to + path.substr(from.size());
}

}  // namespace

// Builds one listing entry. index is the entry's position and matters only for the mixed time
// style. ETag is "$$" followed by the version. Items holding storage vendor data also carry
// kStorageSpid.
json ServiceImpl::Entry(const Item& it, size_t index) const {
    json e = {{"key", it.name},
              {"IsFolder", it.folder ? "true" : "false"},
              {"LastModified", LastModifiedText(it.mtime, index)},
              {"Size", std::to_string(it.size)},
              {"ETag", "$$" + std::to_string(it.version)}};
    if (!it.spdata.empty()) {
        e["SPID"] = kStorageSpid;
        e["SPVendorData"] = it.spdata;
    }
    return e;
}

// Validates the listing headers, gathers the entries for the resolved place, sorts them by
// lower-cased key and returns one page after key-marker, with quota and usage.
void ServiceImpl::ListDir(Call& c) {
    std::string path;
    std::string device;
    if (!SignedIn(c, false) || !NoBody(c) || !HeaderPath(c, "x-vant-altpath", path) ||
        !Header(c, "x-vant-device", device) ||
        !Ordered(c, {"x-vant-hostid", "x-vant-altpath", "x-vant-device", "key-marker"})) {
        return;
    }
    if (device != kDeviceName) {
        Reject(c, "x-vant-device is '" + device + "', expected '" + kDeviceName + "'");
        return;
    }
    std::string marker = c.req.Header("key-marker");
    const Account& a = *c.account;
    // The lock is held for the rest of the call, across resolving, store reads and building the
    // reply.
    std::lock_guard<std::mutex> lock(mu_);
    auto t = Resolve(a, path);
    if (!t) return Fail(c, "NOT_FOUND");
    std::vector<json> entries;
    int64_t now = NowSeconds();
    json reply = {{"Success", true}};
    // The root view joins the user's own children, one entry per team folder, the shared key entry
    // and, when configured, a hidden entry.
    if (t->kind == Target::kRoot) {
        for (const auto& it : store_.Children(a.user, "/"))
            entries.push_back(Entry(it, entries.size()));
        for (const auto& tf : a.teamFolders) {
            auto it = store_.Get(tf.owner, tf.path);
            // A team folder whose item is missing is still listed, with the current time and
            // version 0.
            json e = {{"key", tf.name},
                      {"IsFolder", "true"},
                      {"LastModified", LastModifiedText(it ? it->mtime : now, entries.size())},
                      {"Size", "0"},
                      {"ETag", "$$" + std::to_string(it ? it->version : 0)},
                      {"SPVendorData", "TeamFolder:" + UrlEncode(tf.path)}};
            if (tf.perm) e["Perm"] = tf.perm;
            entries.push_back(e);
        }
        entries.push_back({{"key", kSharedKey},
                           {"IsFolder", "true"},
                           {"LastModified", LastModifiedText(now, entries.size())},
                           {"Size", "0"}});
        if (cfg_.hiddenEntry) {
            entries.push_back({{"key", kHiddenKey},
                               {"IsFolder", "true"},
                               {"LastModified", LastModifiedText(now, entries.size())},
                               {"Size", "0"}});
        }
        reply["CanWrite"] = a.canWrite ? "true" : "false";
    } else if (t->kind == Target::kSharedRoot) {
        // Shared entries whose stored item no longer exists are left out.
        for (const auto& s : a.shared) {
            auto it = store_.Get(s.owner, s.path);
            if (!it) continue;
            json e = Entry(*it, entries.size());
            if (s.perm) e["Perm"] = s.perm;
            entries.push_back(e);
        }
        reply["Perm"] = kSharedPerm;
    } else {
        if (!FolderExists(store_, t->owner, t->path)) return Fail(c, "NOT_FOUND");
        for (const auto& it : store_.Children(t->owner, t->path)) {
            json e = Entry(it, entries.size());
            if (t->perm) e["Perm"] = t->perm;
            entries.push_back(e);
        }
        if (t->perm) reply["Perm"] = t->perm;
    }
    // Sorting by lower-cased key puts the entries in the same order the marker comparison below
    // uses.
    std::sort(entries.begin(), entries.end(), [](const json& x, const json& y) {
        return Lower(x["key"].get<std::string>()) < Lower(y["key"].get<std::string>());
    });
    json page = json::array();
    size_t i = 0;
    std::string lowMarker = Lower(marker);
    // Skips every entry whose key is at or before the marker. Example: with keys a, b, c, d and
    // marker "b", the page starts at c.
    while (i < entries.size() && !marker.empty() &&
           Lower(entries[i]["key"].get<std::string>()) <= lowMarker)
        ++i;
    // A pageSize of 0 is treated as 1.
    for (; i < entries.size() && page.size() < std::max<size_t>(cfg_.pageSize, 1); ++i)
        page.push_back(entries[i]);
    reply["Quota"] = std::to_string(a.quotaGb);
    reply["Used"] = std::to_string(a.used + store_.UsedBytes(a.user));
    reply["Contents"] = page;
    // Marker is the page's last key only while entries remain. Example: pageSize 2 over a to d
    // from the start gives page a, b with Marker "b".
    reply["Marker"] = i < entries.size() ? page.back()["key"].get<std::string>() : "";
    Reply(c, reply);
}

// Reports whether an item exists, with its size and time. Fixed places answer as an existing empty
// folder stamped now. A path that doesn't resolve still gets Success true with FileExist false.
void ServiceImpl::FileInfo(Call& c) {
    std::string path;
    if (!SignedIn(c, false) || !NoBody(c) || !HeaderPath(c, "x-vant-altpath", path)) return;
    std::lock_guard<std::mutex> lock(mu_);
    auto t = Resolve(*c.account, path);
    std::optional<Item> it;
    if (t && !IsSpecial(t->kind)) it = store_.Get(t->owner, t->path);
    if (t && IsSpecial(t->kind))
        it = Item{t->owner, t->path, LeafOf(path), true, 0, NowSeconds(), 0, "", ""};
    if (!it) return Reply(c, {{"Success", true}, {"FileExist", "false"}});
    Reply(c, {{"Success", true},
              {"FileExist", "true"},
              {"Size", std::to_string(it->size)},
              {"LastModified", LastModifiedText(it->mtime, 0)}});
}

// Returns an error code text, or an empty text on success. A folder is created only when the name
// is free and the parent folder exists. At the account's own top level, the account must also be
// able to write. The change number becomes the folder's version.
std::string ServiceImpl::OpMkdir(const Account& a, const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    auto t = Resolve(a, path);
    if (!t) return "NOT_FOUND";
    if (IsSpecial(t->kind)) return "DIR_ALREADY_EXIST";
    if (auto it = store_.Get(t->owner, t->path))
        return it->folder ? "DIR_ALREADY_EXIST" : "SAME_NAME_FILE_EXIST";
    if (!FolderExists(store_, t->owner, ParentOf(t->path))) return "NOT_FOUND";
    if (t->kind == Target::kOwn && ParentOf(path) == "/" && !a.canWrite) return "Access is denied";
    int64_t v = RecordChange(t->owner, t->path, "createdir", "", a);
    store_.Put(Item{t->owner, t->path, LeafOf(t->path), true, 0, NowSeconds(), v, "", ""});
    return "";
}

// Refuses the root, the shared root and team folder tops. A shared item's top gets a refusal that
// depends on whether it is a folder. Otherwise the stored item's kind must match folder, and a
// non-empty folder needs recursive.
std::string ServiceImpl::OpDelete(const Account& a, const std::string& path, bool folder,
                                  bool recursive) {
    std::lock_guard<std::mutex> lock(mu_);
    auto t = Resolve(a, path);
    if (!t) return "NOT_FOUND";
    if (t->kind == Target::kRoot || t->kind == Target::kSharedRoot) return "OPERATION_NOT_ALLOWED";
    if (t->kind == Target::kTeamTop) return "OPERATION_NOT_ALLOWED_AS_TEAM_FOLDER";
    auto it = store_.Get(t->owner, t->path);
    if (t->kind == Target::kSharedTop) {
        return it && it->folder ? "OPERATION_NOT_ALLOWED_AS_SHARE_FOLDER"
                                : "OPERATION_NOT_ALLOWED_AS_SHARE_FILE";
    }
    if (!it || it->folder != folder) return "NOT_FOUND";
    auto tree = store_.Subtree(t->owner, t->path);
    // Subtree includes the item itself, so more than one entry means the folder has children.
    if (folder && tree.size() > 1 && !recursive) return "FOLDER_NOT_EMPTY";
    // Each content file is deleted as its row is removed, before the change is recorded and
    // committed.
    store_.Begin();
    for (const auto& x : tree) {
        store_.Remove(x.owner, x.path);
        if (!x.content.empty()) {
            std::error_code ec;
            std::filesystem::remove(store_.ContentPath(x.content), ec);
        }
    }
    RecordChange(t->owner, t->path, folder ? "deletefolder" : "deletefile", "", a);
    store_.Commit();
    return "";
}

// Moves, copies or renames an item with its whole subtree under one lock. Both paths must resolve,
// and the source may not be a fixed place, though a shared top may be copied. The destination may
// not be special, its parent must exist, and its name must be free. A folder may not go inside
// itself.
std::string ServiceImpl::OpMove(const Account& a, const std::string& src, const std::string& dst,
                                bool copy, const char* action) {
    std::lock_guard<std::mutex> lock(mu_);
    bool rename = std::string_view(action) == "rename";
    auto s = Resolve(a, src);
    auto d = Resolve(a, dst);
    if (!s || !d) return "NOT_FOUND";
    if (s->kind == Target::kRoot || s->kind == Target::kSharedRoot)
        return "CANT_RENAME_SPECIAL_FOLDER";
    if (s->kind == Target::kTeamTop)
        return rename ? "CANT_RENAME_SPECIAL_FOLDER" : "OPERATION_NOT_ALLOWED_AS_TEAM_FOLDER";
    auto item = store_.Get(s->owner, s->path);
    if (!item) return "NOT_FOUND";
    if (s->kind == Target::kSharedTop && !copy) {
        return item->folder ? "OPERATION_NOT_ALLOWED_AS_SHARE_FOLDER"
                            : "OPERATION_NOT_ALLOWED_AS_SHARE_FILE";
    }
    if (IsSpecial(d->kind)) return "OPERATION_NOT_ALLOWED";
    if (!FolderExists(store_, d->owner, ParentOf(d->path))) return "NOT_FOUND";
    // Compares case-insensitively, so renaming "/A" to "/a" isn't blocked by the item itself.
    bool sameItem = IEquals(s->owner, d->owner) && IEquals(s->path, d->path);
    if (!sameItem) {
        if (auto e = store_.Get(d->owner, d->path))
            return e->folder ? "DIR_ALREADY_EXIST" : "SAME_NAME_FILE_EXIST";
    }
    // Moving "/a" to "/a/b" is refused, while "/ab" is allowed because the prefix includes the
    // slash.
    if (item->folder && IEquals(s->owner, d->owner) && IStartsWith(d->path, s->path + "/")) {
        return "OPERATION_NOT_ALLOWED";
    }
    auto tree = store_.Subtree(s->owner, s->path);
    store_.Begin();
    // The trace says where the item went: "^^" plus the new leaf for a rename within one folder
    // and owner, otherwise ":" plus the destination. Example: "/d/x" renamed to "/d/y" gives
    // "^^y".
    std::string trace =
        rename && IEquals(ParentOf(s->path), ParentOf(d->path)) && IEquals(s->owner, d->owner)
            ? "^^" + LeafOf(d->path)
            : ":" + d->path;
    // A copied file is recorded as an update of the destination with no trace. Other moves and
    // copies are recorded against the source path with the trace.
    std::string act = copy ? (item->folder ? "copyfolderfiles" : "updatefile") : action;
    int64_t v = RecordChange(copy ? d->owner : s->owner, copy && !item->folder ? d->path : s->path,
                             act, copy && !item->folder ? "" : trace, a);
    // Every subtree item takes the new owner, the rebased path and leaf, and the change number as
    // its version. Copies get a fresh content file, and moves remove the old row first.
    for (auto x : tree) {
        Item moved = x;
        moved.owner = d->owner;
        moved.path = Rebase(x.path, s->path, d->path);
        moved.name = LeafOf(moved.path);
        moved.version = v;
        if (copy) {
            if (!x.content.empty()) {
                moved.content = store_.NewContentId();
                std::error_code ec;
                std::filesystem::copy_file(store_.ContentPath(x.content),
                                           store_.ContentPath(moved.content), ec);
            }
        } else {
            store_.Remove(x.owner, x.path);
        }
        store_.Put(moved);
    }
    store_.Commit();
    return "";
}

// Moves or copies the children of src into dst one at a time. Child names are read under the lock,
// which is then released because OpMkdir and OpMove lock mu_ themselves. The first failure stops
// the loop, leaving earlier children already moved. Finally a change on src records ":" plus dst.
std::string ServiceImpl::OpMoveFolderFiles(const Account& a, const std::string& src,
                                           const std::string& dst, bool copy) {
    std::vector<std::string> names;
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto s = Resolve(a, src);
        if (!s) return "NOT_FOUND";
        if (!FolderExists(store_, s->owner, s->path)) return "NOT_FOUND";
        for (const auto& it : store_.Children(s->owner, s->path)) names.push_back(it.name);
    }
    std::string err = OpMkdir(a, dst);
    // An existing destination folder is accepted, and the children are merged into it.
    if (!err.empty() && err != "DIR_ALREADY_EXIST") return err;
    for (const auto& n : names) {
        err = OpMove(a, JoinPath(src, n), JoinPath(dst, n), copy, "movefile");
        if (!err.empty()) return err;
    }
    std::lock_guard<std::mutex> lock(mu_);
    auto s = Resolve(a, src);
    if (s)
        RecordChange(s->owner, s->path, copy ? "copyfolderfiles" : "movefolderfiles", ":" + dst, a);
    return "";
}

// Installs an uploaded temp file as the item at path, consuming the temp file on every path. On
// refusal or for an empty file it is removed; otherwise it is renamed into the store's content. A
// shared top takes the new content in its owner's space.
std::string ServiceImpl::OpCommit(const Account& a, const std::string& path,
                                  const std::string& temp, uint64_t size,
                                  std::optional<int64_t> mtime) {
    std::lock_guard<std::mutex> lock(mu_);
    std::error_code ec;
    auto t = Resolve(a, path);
    // A file shared with the user takes new content in its owner's space.
    if (!t || (IsSpecial(t->kind) && t->kind != Target::kSharedTop)) {
        std::filesystem::remove(temp, ec);
        return t ? "OPERATION_NOT_ALLOWED" : "NOT_FOUND";
    }
    auto old = store_.Get(t->owner, t->path);
    if (old && old->folder) {
        std::filesystem::remove(temp, ec);
        return "DIR_ALREADY_EXIST";
    }
    store_.Begin();
    MakeParents(t->owner, t->path, a);
    Item it{t->owner, t->path, LeafOf(t->path), false, size, mtime.value_or(NowSeconds()), 0,
            "",       ""};
    // Chaos sees the commit while the temp file still exists, before it is renamed or removed.
    Chaos::Instance().NoteCommit(t->owner, t->path, size, temp);
    // Zero-byte files get no content id.
    if (size > 0) {
        it.content = store_.NewContentId();
        std::filesystem::rename(temp, store_.ContentPath(it.content), ec);
    } else {
        std::filesystem::remove(temp, ec);
    }
    it.version = RecordChange(t->owner, t->path, "updatefile", "", a);
    store_.Put(it);
    store_.Commit();
    // The previous content file is removed only after Commit.
    if (old && !old->content.empty()) std::filesystem::remove(store_.ContentPath(old->content), ec);
    return "";
}

// Sets an item's time. Folders are recorded as createdir and files as updatefile.
std::string ServiceImpl::OpSetMtime(const Account& a, const std::string& path, int64_t mtime) {
    std::lock_guard<std::mutex> lock(mu_);
    auto t = Resolve(a, path);
    if (!t) return "NOT_FOUND";
    auto it = store_.Get(t->owner, t->path);
    if (!it) return "NOT_FOUND";
    it->mtime = mtime;
    // A new time is a change of the item: its version rises and the change feed shows it.
    it->version = RecordChange(t->owner, t->path, it->folder ? "createdir" : "updatefile", "", a);
    store_.Put(*it);
    return "";
}

// PUT creates a folder. DELETE removes a folder only when it is empty.
void ServiceImpl::DirOp(Call& c) {
    std::string path;
    if (!SignedIn(c, false) || !NoBody(c) || !HeaderPath(c, "x-vant-altpath", path)) return;
    std::string err =
        c.req.method == "PUT" ? OpMkdir(*c.account, path) : OpDelete(*c.account, path, true, false);
    err.empty() ? Reply(c, {{"Success", true}}) : Fail(c, err);
}

void ServiceImpl::FileDelete(Call& c) {
    std::string path;
    if (!SignedIn(c, false) || !NoBody(c) || !HeaderPath(c, "x-vant-altpath", path)) return;
    std::string err = OpDelete(*c.account, path, false, false);
    err.empty() ? Reply(c, {{"Success", true}}) : Fail(c, err);
}

// x-vant-copyonly may be absent or exactly "true"; any other value is rejected.
void ServiceImpl::Move(Call& c, bool folderFiles) {
    std::string src;
    std::string dst;
    if (!SignedIn(c, false) || !NoBody(c) || !HeaderPath(c, "x-vant-altpath", src) ||
        !HeaderPath(c, "x-vant-newname", dst) ||
        !Ordered(c, {"x-vant-hostid", "x-vant-altpath", "x-vant-newname", "x-vant-copyonly"})) {
        return;
    }
    bool copy = false;
    if (c.req.HasHeader("x-vant-copyonly")) {
        if (c.req.Header("x-vant-copyonly") != "true") {
            Reject(c, "x-vant-copyonly is neither absent nor 'true'");
            return;
        }
        copy = true;
    }
    std::string err = folderFiles ? OpMoveFolderFiles(*c.account, src, dst, copy)
                                  : OpMove(*c.account, src, dst, copy, "movefile");
    err.empty() ? Reply(c, {{"Success", true}}) : Fail(c, err);
}

// The new name comes from the name query parameter and may not contain '/'. A sent x-vant-dstpath
// moves the item into that folder, which must differ case-insensitively from the source's folder.
void ServiceImpl::Rename(Call& c) {
    std::string src;
    if (!SignedIn(c, false) || !NoBody(c) || !HeaderPath(c, "x-vant-altpath", src) ||
        !Ordered(c, {"x-vant-hostid", "x-vant-altpath", "x-vant-dstpath"})) {
        return;
    }
    if (!c.req.HasParam("name") || c.req.Param("name").empty()) {
        Reject(c, "no new name in the query");
        return;
    }
    std::string name = c.req.Param("name");
    if (name.find('/') != std::string::npos) {
        Reject(c, "new name holds '/'");
        return;
    }
    std::string folder = ParentOf(src);
    if (c.req.HasHeader("x-vant-dstpath")) {
        std::string dstFolder;
        if (!HeaderPath(c, "x-vant-dstpath", dstFolder)) return;
        if (IEquals(dstFolder, folder)) {
            Reject(c, "x-vant-dstpath sent for a rename within one folder");
            return;
        }
        folder = dstFolder;
    }
    std::string err = OpMove(*c.account, src, JoinPath(folder, name), false, "rename");
    err.empty() ? Reply(c, {{"Success", true}}) : Fail(c, err);
}

// Path comes from the XML envelope as a relative path and gets its leading '/' here.
void ServiceImpl::SetLastModified(Call& c) {
    XmlCall x;
    if (!SignedIn(c, true) ||
        !Envelope(c, Envelope::kDocument, "JsonSetLastModified", {"Path", "LastModified"}, x)) {
        return;
    }
    const std::string& p = x.Arg("Path");
    if (!p.empty() && p[0] == '/') {
        Reject(c, "Path begins with '/'");
        return;
    }
    auto t = ParseTimeText(x.Arg("LastModified"));
    if (!t) {
        Reject(c, "LastModified '" + x.Arg("LastModified") + "' is not a time");
        return;
    }
    std::string err = OpSetMtime(*c.account, "/" + p, *t);
    err.empty() ? Reply(c, {{"Success", true}}) : Fail(c, err);
}

// FileUri is tried first with ':', '|' and '*' turned into '+', '#' and '&', then as sent. The
// first form naming an existing item gets a new random id, stored as owner:path in publicLinks_.
// The reply holds the encoded URL for /pl/ plus that id.
void ServiceImpl::PublicLink(Call& c) {
    XmlCall x;
    if (!SignedIn(c, true) ||
        !Envelope(c, Envelope::kDocument, "EnableFilePublicLink", {"FileUri"}, x))
        return;
    std::string raw = x.Arg("FileUri");
    if (raw.empty() || raw[0] != '/') raw = "/" + raw;
    std::string mapped = raw;
    for (char& ch : mapped) {
        if (ch == ':')
            ch = '+';
        else if (ch == '|')
            ch = '#';
        else if (ch == '*')
            ch = '&';
    }
    std::lock_guard<std::mutex> lock(mu_);
    for (const std::string& p : {mapped, raw}) {
        auto t = Resolve(*c.account, p);
        if (!t || !store_.Get(t->owner, t->path)) continue;
        std::string id = RandomHex(8);
        publicLinks_[id] = t->owner + ":" + t->path;
        return Reply(c, {{"Success", true}, {"Context", UrlEncode(BaseUrl(c.req) + "/pl/" + id)}});
    }
    Fail(c, "The requested item does not exist");
}

// Any valid request gets a random ticket. The Uri argument must be present but doesn't change the
// answer.
void ServiceImpl::WebAppTicket(Call& c) {
    XmlCall x;
    if (!SignedIn(c, true) || !Envelope(c, Envelope::kDocument, "GetRawWebAppTicket", {"Uri"}, x))
        return;
    Reply(c, {{"GetRawWebAppTicketResult",
               {{"Success", true}, {"Context", "ticket-" + RandomHex(8)}}}});
}

// Creates a top-level folder in the caller's space that holds the descriptor's VendorData, which
// Entry later lists as SPVendorData with kStorageSpid. The descriptor must start with
// StorageDescriptor and hold Guid, VendorData, Name and HostId.
void ServiceImpl::AddStorage(Call& c) {
    XmlCall x;
    if (!SignedIn(c, true) || !Envelope(c, Envelope::kDocument, "AddStorage", {"Name", "Value"}, x))
        return;
    // The value is a storage descriptor whose fields are entity-encoded once more.
    const std::string& v = x.Arg("Value");
    // Returns the entity-decoded text between the first "<n>" and the first "</n>". For
    // "<Name>x</Name>", the text starts at offset 6 with length 1.
    auto field = [&](const std::string& n) -> std::optional<std::string> {
        size_t b = v.find("<" + n + ">");
        size_t e = v.find("</" + n + ">");
        if (b == std::string::npos || e == std::string::npos || e < b) return std::nullopt;
        return EntityDecode(v.substr(b + n.size() + 2, e - b - n.size() - 2));
    };
    auto guid = field("Guid");
    auto vendor = field("VendorData");
    if (v.rfind("<StorageDescriptor>", 0) != 0 || !guid || !vendor || !field("Name") ||
        !field("HostId")) {
        Reject(c, "Value is not a storage descriptor");
        return;
    }
    if (*guid != std::string("{") + kStorageSpid + "}") {
        Reject(c, "storage descriptor has an unknown Guid");
        return;
    }
    const std::string& name = x.Arg("Name");
    if (name.empty() || name.find('/') != std::string::npos) {
        Reject(c, "bad storage name");
        return;
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (store_.Get(c.account->user, "/" + name)) return Fail(c, "SAME_NAME_FILE_EXIST");
    int64_t ver = RecordChange(c.account->user, "/" + name, "createdir", "", *c.account);
    store_.Put(Item{c.account->user, "/" + name, name, true, 0, NowSeconds(), ver, "", *vendor});
    Reply(c, {{"Success", true}});
}

// Removes only folders made by AddStorage, those with vendor data, together with their contents.
// The lock is released before OpDelete because OpDelete locks mu_ itself.
void ServiceImpl::RemoveStorage(Call& c) {
    XmlCall x;
    if (!SignedIn(c, true) || !Envelope(c, Envelope::kDocument, "RemoveStorage", {"Name"}, x))
        return;
    std::string path = "/" + x.Arg("Name");
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = store_.Get(c.account->user, path);
        if (!it || it->spdata.empty()) {
            return Reply(c,
                         {{"RemoveStorageResult", {{"Success", false}, {"Reason", "NOT_FOUND"}}}});
        }
    }
    OpDelete(*c.account, path, true, true);
    Reply(c, {{"RemoveStorageResult", {{"Success", true}}}});
}

}  // namespace devcloud
