// What a download session answer turns into: a connection, or the reason there is none.
#include <gtest/gtest.h>

#include <string>

#include "core/cloud/ZOZEvizo.h"
#include "core/http/WOSHttpSyncedConnection.h"

namespace {

// Cases mix string and boolean "Success", a missing "Success", unusable Url values and non-JSON
// text, so each answer path is checked for its result code and for whether a connection comes
// back.
TEST(DownloadSession, AnswersToResults) {
    struct Case {
        const char* response;
        // Expected result code: 0 when a connection is expected, a vt_err code otherwise.
        unsigned int result;
        bool connection;
    } cases[] = {
        {R"({"Success":"true","Url":"http%3A%2F%2F127.0.0.1%3A9%2Fcontent%2Fab"})", 0, true},
        {R"({"Success":true,"Url":"https://h.example/c/x","Meta":[{"name":"x-a","value":"1%202"},{"value":"no name"},{"name":"x-b","value":""}]})",
         0, true},
        {R"({"Success":"true","Url":"http://h/x","DAREPwd":"p%40ss"})", 0, true},
        {R"({"Success":"false","Reason":"ACCESS_DENIED"})", vt_err::kAccessDenied, false},
        {R"({"Success":"false","Reason":"NOT_FOUND"})", vt_err::kNotFound, false},
        {R"({"Success":"false","Reason":"SOMETHING_ELSE"})", vt_err::kGeneric, false},
        {R"({"Reason":"NOT_FOUND"})", vt_err::kNotFound, false},  // no "Success" at all
        {R"({"Success":"true"})", vt_err::kGeneric, false},
        {R"({"Success":"true","Url":"null"})", vt_err::kGeneric, false},
        {R"({"Success":"true","Url":""})", vt_err::kGeneric, false},
        {R"({"Success":"true","Url":"ftp://h/x"})", vt_err::kGeneric, false},
        {R"({"Success":"true","Url":"http://host-without-path"})", vt_err::kGeneric, false},
        {"not json", vt_err::kGeneric, false},
    };
    ZOZEvizo client;
    for (const Case& c : cases) {
        // Seeded with a value no case expects, so a parser that never writes the result fails the
        // check.
        unsigned int result = 12345;
        WOSHttpSyncedConnectionInterface* conn =
            client.ParseDownloadSessionResult(c.response, &result);
        // Streaming the response into the failure message names the failing case.
        EXPECT_EQ(result, c.result) << c.response;
        EXPECT_EQ(conn != nullptr, c.connection) << c.response;
        // Only a returned connection is destroyed, so a null result needs no cleanup.
        if (conn != nullptr) WOSHttpDestroyHttpSyncedConnection(conn);
    }
}

}  // namespace
