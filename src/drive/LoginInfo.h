#pragma once
// The stored sign-in: access point, user name and token in a per-user key file
// ("$XDG_CONFIG_HOME/vantrell/login", mode 0600), read at start-up so that the client signs in
// again without asking. The password is never written; a file from an older version may still
// hold one, which is read (to sign in once more) and dropped at the next save.
#include <optional>
#include <string>

inline constexpr const char* kKeyAccessPoint = "VantrellCloudAccessPoint";
inline constexpr const char* kKeyUserName = "VantrellCloudUserName";
inline constexpr const char* kKeyPassword = "VantrellCloudPassword";
inline constexpr const char* kKeyToken = "VantrellCloudToken";

struct StoredLogin {
    std::string accessPoint, userName, password, token;
};

std::string LoginInfoPath();
// Nothing when no access point is stored.
std::optional<StoredLogin> ReadLoginInfo();
// Replaces the stored values (empty values are left out; the password never goes in). True when
// written.
bool SaveLoginInfo(const StoredLogin& login);
// Removes all four keys.
void WipeLoginInfo();
// Removes only the password and the token (the next start asks for them).
void CleanOutLoginInfo();
