/*
 * Keeps the stored sign-in as key=value lines in one private file. ReadKeys parses that file into
 * a sorted map, and each change hands a whole map to WriteKeys, which replaces the file or deletes
 * it when the map is empty. SaveLoginInfo builds a fresh map, so any key it leaves out, the
 * password included, is dropped; the wipe and clean-out functions read, erase keys and rewrite.
 */
#include "drive/LoginInfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "drive/DidMount.h"

namespace {
constexpr mode_t kPrivateFile = 0600;
constexpr mode_t kPrivateFolder = 0700;

using Keys = std::map<std::string, std::string>;

Keys ReadKeys() {
    Keys keys;
    std::ifstream in(LoginInfoPath());
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        // Only the first '=' splits, so "a=b=c" gives key "a" and value "b=c"; a repeated key
        // keeps its last value.
        if (eq == std::string::npos || eq == 0) continue;
        keys[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return keys;
}

// Written to a private temporary file and renamed: the secrets are never readable by others,
// not even for a moment, and a crash leaves the old file or the new one.
bool WriteKeys(const Keys& keys) {
    const std::string path = LoginInfoPath();
    // An empty map removes the file, and a file already missing counts as success.
    if (keys.empty()) return unlink(path.c_str()) == 0 || errno == ENOENT;
    const std::string folder = std::filesystem::path(path).parent_path();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // Narrowed to owner-only even when the folder already existed.
    chmod(folder.c_str(), kPrivateFolder);
    const std::string temp = path + ".tmp";
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateFile);
    if (fd < 0) return false;
    // open's mode is masked by the umask and ignored for a leftover temporary file, so the mode is
    // set again.
    fchmod(fd, kPrivateFile);
    std::string text;
    for (const auto& [key, value] : keys) text += key + "=" + value + "\n";
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const bool synced = fsync(fd) == 0;
    close(fd);
    if (!written || !synced || rename(temp.c_str(), path.c_str()) != 0) {
        unlink(temp.c_str());
        return false;
    }
    return true;
}

// A line break in a value would start a new key.
bool Storable(const std::string& value) {
    return value.find_first_of("\r\n") == std::string::npos;
}
}  // namespace

std::string LoginInfoPath() {
    return DriveConfigHome() + "/vantrell/login";
}

std::optional<StoredLogin> ReadLoginInfo() {
    Keys keys = ReadKeys();
    // operator[] inserts empty strings, so missing keys read as empty values.
    if (keys[kKeyAccessPoint].empty()) return std::nullopt;
    return StoredLogin{keys[kKeyAccessPoint], keys[kKeyUserName], keys[kKeyPassword],
                       keys[kKeyToken]};
}

bool SaveLoginInfo(const StoredLogin& login) {
    Keys keys;
    const std::pair<const char*, const std::string*> fields[] = {
        {kKeyAccessPoint, &login.accessPoint},
        {kKeyUserName, &login.userName},
        {kKeyToken, &login.token}};
    for (const auto& [key, value] : fields) {
        // One value with a line break refuses the whole save and leaves the old file as it was.
        if (!Storable(*value)) return false;
        if (!value->empty()) keys[key] = *value;
    }
    return WriteKeys(keys);
}

void WipeLoginInfo() {
    Keys keys = ReadKeys();
    for (const char* key : {kKeyAccessPoint, kKeyUserName, kKeyPassword, kKeyToken}) {
        keys.erase(key);
    }
    WriteKeys(keys);
}

void CleanOutLoginInfo() {
    Keys keys = ReadKeys();
    // The access point, user name and any other keys stay.
    keys.erase(kKeyPassword);
    keys.erase(kKeyToken);
    WriteKeys(keys);
}
