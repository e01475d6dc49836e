#pragma once
// The access point the user signs in to, read as a URL. Only "https://" carries the password and
// the token over an untrusted network; plain "http://" is taken for this machine's own loopback
// addresses (the dev service) or when the user allowed it explicitly. Everything else is refused
// before any request is sent.
#include <string>
#include <string_view>

struct VTAccessPoint {
    std::string host;  // as it goes into a URL: an IPv6 address keeps its brackets
    unsigned long port = 0;
    bool ssl = false;
};

// Parses `text` ("https://host[:port][/...]"). On refusal returns false and says why in `why`.
// `allowInsecureHttp` lets "http://" reach hosts other than loopback.
bool VTCloud_ParseAccessPoint(std::string_view text, bool allowInsecureHttp, VTAccessPoint* out,
                              std::string* why);
// "localhost", 127.0.0.0/8 or ::1.
bool VTCloud_IsLoopbackHost(std::string_view host);

// The user's "--allow-insecure-http": plain HTTP to any host (process-wide; off by default).
void VTCloud_SetAllowInsecureHttp(bool allow);
bool VTCloud_AllowInsecureHttp();

// Set at each sign-in from the access point's scheme: once the session runs over HTTPS, an
// address the service hands out (name space, storage, content, packages) must be HTTPS too.
void VTCloud_SetSessionNeedsTls(bool needsTls);
bool VTCloud_SessionNeedsTls();
// Whether a service-given address may be used under the session's transport rule; traces a
// refusal.
bool VTCloud_AddressSecureEnough(std::string_view url);
