/*
 * Reads the control API's token from a small file and trims the white space around it. It refuses
 * the token when the group or others hold any permission bit on the file, when it is shorter than
 * 16 characters, or when it holds a byte at or below space or 0x7f. On every refusal the buffers
 * that held it are wiped. bearer_matches checks an Authorization value against "Bearer " plus the
 * token by OR-ing the XOR of every byte pair.
 */
#include "driver/api_token.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "common/secure_wipe.h"
#include "common/small_file.h"

namespace {

constexpr size_t kMinTokenChars = 16;

}  // namespace

bool read_api_token(const std::string& path, std::string& token, std::string& why) {
    std::string text;
    unsigned mode = 0;
    switch (read_small_file(path, 4096, true, text, why, &mode)) {
        // A missing file is reported with ENOENT's text.
        case FileRead::Missing: why = std::strerror(ENOENT); return false;
        case FileRead::Failed: return false;
        case FileRead::Ok: break;
    }
    const size_t begin = text.find_first_not_of(" \t\r\n");
    const size_t end = text.find_last_not_of(" \t\r\n");
    // Example: "  abc\n" gives begin 2 and end 4, so the token is "abc". An empty or all-blank
    // file gives an empty token, which the length check refuses.
    token = begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
    // The raw file text is wiped as soon as the token has been copied out of it.
    secure_wipe(&text[0], text.size());
    // Any group or other bit refuses the token, execute included.
    if (mode & (S_IRWXG | S_IRWXO)) {
        secure_wipe(&token[0], token.size());
        token.clear();
        why = "other users can read it; run chmod 600 " + path;
        return false;
    }
    bool clean = token.size() >= kMinTokenChars;
    // c > ' ' excludes space, tab, CR, LF and the other bytes below 0x20. Bytes from 0x80 up pass.
    for (unsigned char c : token) clean = clean && c > ' ' && c != 0x7f;
    if (!clean) {
        secure_wipe(&token[0], token.size());
        token.clear();
        why = "a token is at least " + std::to_string(kMinTokenChars) +
              " characters, without white space or control characters";
        return false;
    }
    return true;
}

bool bearer_matches(const std::string& authorization, const std::string& token) {
    static const std::string kScheme = "Bearer ";
    // An empty token never matches, so a bare "Bearer " header cannot pass.
    if (token.empty() || authorization.size() != kScheme.size() + token.size()) return false;
    // Every byte is looked at whatever the others hold; only the length, which
    // is no secret worth the name, ends it early.
    unsigned char diff = 0;
    for (size_t i = 0; i < kScheme.size(); ++i) diff |= static_cast<unsigned char>(authorization[i] ^ kScheme[i]);
    for (size_t i = 0; i < token.size(); ++i)
        diff |= static_cast<unsigned char>(authorization[kScheme.size() + i] ^ token[i]);
    return diff == 0;
}
