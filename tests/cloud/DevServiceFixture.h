#pragma once
// A signed-out service client with its own home folder, next to a dev service started for the
// test on a free loopback port, and the dev service's test calls the tests use.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/cloud/ZOZEvizo.h"
#include "core/settings/VTSettings.h"
#include "core/trace/Trace.h"
#include "support/DevCloud.h"
#include "support/TempDir.h"

using nlohmann::json;

// Accounts and deployment settings shared by the service tests.
inline const char* const kServiceConfig = R"({
  "accounts": [
    {"user": "ann", "password": "pw&<'\"x", "firstName": "Ann", "lastName": "Lee",
     "quota": 5, "used": 1024, "domainId": "brand-1",
     "shared": [{"owner": "bob", "path": "/proj", "perm": 7}]},
    {"user": "bob", "password": "bob"},
    {"user": "r&d<team>", "password": "pw"},
    {"user": "tess", "password": "tess", "secondStepCode": "424242"},
    {"user": "wendy", "password": "wendy", "webOnly": true}
  ],
  "branding": {"Brand_ProductName": "Vazar Test", "Brand_MIcon": "/icons/m.png",
               "Brand_MSIcon": "https://cdn.example.com/s.png", "Brand_HomePage": "https://home",
               "Brand_MacLang": "fr"},
  "groupPolicy": {"EnableOffline@4": "True", "ForceLock@4": "False", "ChunkSize@1": "8",
                  "NoAtSign": "ignored"},
  "uiStrings": {"fr": {"1": "Connexion", "7": "Dit \"bonjour\""},
                "default": {"1": "Sign in"}}
})";

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("HOME", home_.path().c_str(), 1);
        ASSERT_TRUE(service_.ok());
        VTSystemInfo_Initialize("tester");
        VTSettings_Initialize();
        WOSTraceCounterSet(VT_FLAG_OFFLINE, 0);
        WOSTraceCounterSet(VT_FLAG_OFFLINE_FORCED, 0);
        client_ = std::make_unique<ZOZEvizo>();
        gZOZEvizo = client_.get();
    }
    void TearDown() override { gZOZEvizo = nullptr; }

    std::string AccessPoint() const { return service_.baseUrl(); }

    // Signs ann in; every test that works on the name space starts here.
    void SignIn(const char* user = "ann", const char* password = "pw&<'\"x") {
        ASSERT_EQ(client_->LoginToVantrellCloud(AccessPoint().c_str(), user, password), 0u);
    }

    // Requests the service recorded since the last call (the test calls excluded).
    std::vector<json> TakeRequests() {
        json list = service_.Requests(lastSeq_);
        std::vector<json> out;
        for (auto& r : list) {
            lastSeq_ = std::max<int64_t>(lastSeq_, r.value("seq", int64_t{0}));
            out.push_back(r);
        }
        return out;
    }

    // The one request of a call, by its path suffix; fails the test when there is not exactly one.
    json OnlyRequest(const std::string& pathSuffix) {
        std::vector<json> found;
        for (auto& r : TakeRequests()) {
            const std::string path = r.value("path", "");
            if (path.size() >= pathSuffix.size() &&
                path.compare(path.size() - pathSuffix.size(), pathSuffix.size(), pathSuffix) == 0) {
                found.push_back(r);
            }
        }
        EXPECT_EQ(found.size(), 1u) << pathSuffix;
        return found.empty() ? json::object() : found.front();
    }

    static std::string HeaderOf(const json& request, const std::string& name) {
        const json headers = request.value("headers", json::object());
        for (auto& [k, v] : headers.items()) {
            if (strcasecmp(k.c_str(), name.c_str()) == 0) return v.get<std::string>();
        }
        return "<absent>";
    }

    vt::test::TempDir home_;
    vt::test::DevCloud service_{kServiceConfig};
    std::unique_ptr<ZOZEvizo> client_;
    int64_t lastSeq_ = 0;
};
