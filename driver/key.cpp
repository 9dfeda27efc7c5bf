/*
 * Reads, creates and loads the miner's secret key, reporting trouble on standard error or in why.
 * read_priv_file trims a key file into the caller's string, and init_signer reports make_signer's
 * outcome. write_new_key generates a key and writes it to a file it creates, wiping the raw key
 * and its hex text afterwards.
 */
#include "driver/key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "chain/hex.h"
#include "common/secure_wipe.h"
#include "common/small_file.h"

bool read_priv_file(const std::string& path, std::string& key) {
    // A key file holds 64 hex digits; anything much larger is the wrong file.
    std::string text, why;
    unsigned mode = 0;
    switch (read_small_file(path, 4096, true, text, why, &mode)) {
        case FileRead::Missing:
            std::cerr << "cannot read key file " + path + ": " + std::strerror(ENOENT) + "\n";
            return false;
        case FileRead::Failed:
            std::cerr << "cannot read key file " + path + ": " +
                             (why.rfind("larger than", 0) == 0 ? "too large for a key" : why) + "\n";
            return false;
        case FileRead::Ok:
            break;
    }
    const size_t begin = text.find_first_not_of(" \t\r\n");
    const size_t end = text.find_last_not_of(" \t\r\n");
    // A file holding only white space gives an empty key and still returns true.
    key = begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
    secure_wipe(&text[0], text.size());
    // Any group or other permission bit only warns; the key is still used.
    if (mode & (S_IRWXG | S_IRWXO))
        std::cerr << "warning: key file " + path + " can be read by other users; run chmod 600 " + path + "\n";
    return true;
}

bool init_signer(const std::string& priv_hex, Signer& signer) {
    std::string why;
    if (!make_signer(priv_hex, signer, why)) {
        std::cerr << why + "\nsigner init failed\n";
        return false;
    }
    std::cerr << "pub: " + signer.pub_hex + "\n";
    return true;
}

bool write_new_key(const std::string& path, std::string& pub_hex, std::string& why, unsigned* mode) {
    uint8_t key[32];
    if (!new_secret_key(key, pub_hex, why)) return false;
    std::string text = hexLower(key, sizeof key) + "\n";
    secure_wipe(key, sizeof key);
    // O_EXCL with O_NOFOLLOW makes open fail on any existing file or symbolic link at path, so an
    // existing key is never overwritten.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool ok = fd >= 0;
    if (!ok) why = errno == EEXIST ? "it already exists and is not overwritten" : std::strerror(errno);
    if (ok) {
        // Retries on EINTR and resumes after short writes. A write that returns zero ends the loop
        // as a failure.
        for (size_t off = 0; ok && off < text.size();) {
            const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
            if (n < 0 && errno == EINTR) continue;
            ok = n > 0;
            if (ok) off += size_t(n);
        }
        // fsync must succeed before true is returned, so the key is on disk when success is
        // reported.
        ok = ok && ::fsync(fd) == 0;
        if (!ok) why = std::strerror(errno);
        struct stat st {};
        if (ok && mode && ::fstat(fd, &st) == 0) *mode = st.st_mode & 07777;
        ::close(fd);
        // A partial file is removed; otherwise O_EXCL would make the next attempt fail with
        // EEXIST.
        if (!ok) ::unlink(path.c_str());
    }
    secure_wipe(&text[0], text.size());
    return ok;
}
