/*
 * Helpers for libcurl transfers: an ordered header list with case-insensitive names, URL building,
 * header-line parsing, common easy-handle options, a process-wide stop flag, a byte counter and
 * NFC normalisation of text. SetCommonOptions installs a progress callback that reads the stop
 * flag, so a single StopAll call aborts transfers in progress and makes later setups fail. The
 * file's end derives a key stream from a password with AES-256-CBC and XORs content with it by
 * file offset.
 */
#include "core/http/HttpTransport.h"

#include <atomic>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <strings.h>
#include <utf8proc.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/http/WOSHttpSyncedConnection.h"

namespace vt_http {

// Only the first entry with a matching name is changed; a null value erases it, and a null value
// for an unknown name does nothing.
void HeaderList::Set(const char* name, const char* value) {
    if (name == nullptr) return;
    for (auto it = items_.begin(); it != items_.end(); ++it) {
        if (strcasecmp(it->first.c_str(), name) == 0) {
            if (value == nullptr) {
                items_.erase(it);
            } else {
                it->second = value;
            }
            return;
        }
    }
    if (value != nullptr) items_.emplace_back(name, value);
}

// The pointer refers into the list itself and should not be kept across a later Set or AddJoined.
const std::string* HeaderList::Find(const char* name) const {
    if (name == nullptr) return nullptr;
    for (const auto& [n, v] : items_) {
        if (strcasecmp(n.c_str(), name) == 0) return &v;
    }
    return nullptr;
}

void HeaderList::AddJoined(const std::string& name, const std::string& value) {
    for (auto& [n, v] : items_) {
        if (strcasecmp(n.c_str(), name.c_str()) == 0) {
            // Repeated response headers are merged, so "Accept: a" then "Accept: b" gives "a, b".
            v += ", " + value;
            return;
        }
    }
    items_.emplace_back(name, value);
}

CurlSlistPtr HeaderList::ToCurl(std::initializer_list<const char*> skip) const {
    curl_slist* list = nullptr;
    for (const auto& [n, v] : items_) {
        bool skipped = false;
        // Skip names also match without regard to case.
        for (const char* s : skip) skipped = skipped || strcasecmp(n.c_str(), s) == 0;
        if (skipped) continue;
        // "Name;" is libcurl's way of sending a header with an empty value.
        std::string line = v.empty() ? n + ";" : n + ": " + v;
        curl_slist* next = curl_slist_append(list, line.c_str());
        // If an append fails, the headers built so far are still sent.
        if (next == nullptr) break;
        list = next;
    }
    // An empty "Expect:" stops libcurl from adding its "Expect: 100-continue" header to request
    // bodies.
    curl_slist* next = curl_slist_append(list, "Expect:");
    return CurlSlistPtr(next != nullptr ? next : list);
}

std::string BuildUrl(const char* host, unsigned long port, const char* path, bool ssl) {
    return std::string(ssl ? "https://" : "http://") + host + ":" + std::to_string(port) + path;
}

// Returns true only for the blank line that ends a header block.
bool ParseHeaderLine(const char* line, size_t n, HeaderList* headers) {
    std::string text(line, n);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.empty()) return true;
    if (text.compare(0, 5, "HTTP/") == 0) {
        // A new status line, as after a redirect or "100 Continue", drops earlier headers so only
        // the last response's headers remain.
        headers->Clear();
        return false;
    }
    size_t colon = text.find(':');
    // Lines without a colon are ignored.
    if (colon == std::string::npos) return false;
    std::string name = text.substr(0, colon);
    size_t start = text.find_first_not_of(" \t", colon + 1);
    std::string value = start == std::string::npos ? std::string() : text.substr(start);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    headers->AddJoined(name, value);
    return false;
}

void EnsureCurlGlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

// Adds the certificates of the extra CA file to the store libcurl has already filled from the
// system, so both are trusted.
CURLcode AddExtraCA(CURL*, void* sslCtx, void* file) {
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslCtx));
    if (store == nullptr || X509_STORE_load_file(store, static_cast<const char*>(file)) != 1) {
        return CURLE_SSL_CACERT_BADFILE;
    }
    return CURLE_OK;
}

}  // namespace

namespace {
std::atomic<bool> gStopping{false};
std::atomic<uint64_t> gBytesSent{0};

int EndWhenStopping(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // A nonzero return makes libcurl abort the transfer with CURLE_ABORTED_BY_CALLBACK.
    return gStopping.load() ? 1 : 0;
}
}  // namespace

bool Stopping() {
    return gStopping.load();
}

void StopAll() {
    // Nothing shown here clears the flag, so stopping lasts for the rest of the process.
    gStopping.store(true);
}

void CountBytesSent(uint64_t n) {
    gBytesSent.fetch_add(n);
}

uint64_t BytesSent() {
    return gBytesSent.load();
}

bool SetCommonOptions(CURL* curl, const std::string& url, const std::string& method) {
    // Once stopping, the handle is left untouched and the caller gets false.
    if (gStopping.load()) return false;
    EnsureCurlGlobalInit();
    // libcurl looks at this at least once a second, also while a peer sends nothing.
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, EndWhenStopping);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    // Only the URL option decides the result; failures of the other options are not reported.
    bool ok = curl_easy_setopt(curl, CURLOPT_URL, url.c_str()) == CURLE_OK;
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // The file name must outlive the transfer; getenv's storage does.
    const char* extra = getenv(kHttpExtraCAFileEnv);
    if (extra != nullptr && extra[0] != '\0') {
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, AddExtraCA);
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, const_cast<char*>(extra));
    }
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kTransferIdleSeconds);
    // The request's own time-out is an idle limit, not a cap on the whole transfer.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // The transfer aborts when it moves less than one byte per second for kTransferIdleSeconds.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kTransferIdleSeconds);
    if (method == "HEAD") {
        // NOBODY makes libcurl send HEAD and skip reading a body.
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (method != "GET") {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    return ok;
}

std::string ToNfc(const std::string& value) {
    utf8proc_uint8_t* out = nullptr;
    utf8proc_ssize_t n =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(value.data()),
                     static_cast<utf8proc_ssize_t>(value.size()), &out,
                     static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    // Invalid UTF-8 makes utf8proc fail, and the input is then returned unchanged.
    if (n < 0) return value;
    // A decomposed "e" plus combining acute comes back as a single precomposed character.
    std::string result(reinterpret_cast<char*>(out), static_cast<size_t>(n));
    // utf8proc allocates the result with malloc, so free releases it.
    free(out);
    return result;
}

}  // namespace vt_http

// --- Content transformation ---------------------------------------------------------------------

namespace {
constexpr size_t kDareKeySize = 32;
constexpr size_t kDareIvSize = 16;
constexpr size_t kDarePlainSize = 8192;
// Only this much of the key stream is used, cyclically.
constexpr size_t kDareCycle = 4096;

struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

std::vector<unsigned char> Cyclic(const char* password, size_t len, size_t n) {
    std::vector<unsigned char> out(n);
    for (size_t i = 0; i < n; i++) out[i] = static_cast<unsigned char>(password[i % len]);
    return out;
}
}  // namespace

std::vector<unsigned char> GetDARESeed(const char* password) {
    if (password == nullptr || password[0] == '\0') return {};
    size_t len = strlen(password);
    // Key, IV and plaintext are all the password repeated; "ab" gives a key of "abab…" of 32
    // bytes.
    std::vector<unsigned char> key = Cyclic(password, len, kDareKeySize);
    std::vector<unsigned char> iv = Cyclic(password, len, kDareIvSize);
    std::vector<unsigned char> plain = Cyclic(password, len, kDarePlainSize);

    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
    // CBC padding adds a full 16-byte block to the 8192-byte input, so 8208 bytes are produced.
    std::vector<unsigned char> stream(kDarePlainSize + kDareIvSize);
    int n1 = 0, n2 = 0;
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), stream.data(), &n1, plain.data(),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), stream.data() + n1, &n2) != 1) {
        // Any failure yields an empty key, which turns DARETransform into a no-op.
        return {};
    }
    stream.resize(static_cast<size_t>(n1 + n2));
    return stream;
}

int WOSHttpSyncedConnectionInterface::SetDAREPwd(const char* password) {
    // A null, empty or failed password clears any earlier key; 1 means a key is now set.
    m_dareKey = GetDARESeed(password);
    return m_dareKey.empty() ? 0 : 1;
}

void WOSHttpSyncedConnectionInterface::DARETransform(unsigned char* buffer, unsigned long n,
                                                     unsigned long long offset) {
    // Without at least kDareCycle key bytes the buffer is left as it is.
    if (m_dareKey.size() < kDareCycle || buffer == nullptr) return;
    // Indexing by absolute offset lets chunks be transformed separately, and XOR makes a second
    // pass undo the first; offset 4095 with i 1 uses key byte 0.
    for (unsigned long i = 0; i < n; i++) buffer[i] ^= m_dareKey[(offset + i) % kDareCycle];
}
