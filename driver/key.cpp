#include "driver/key.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>

bool read_priv_file(const std::string& path, std::string& key) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::cerr << "cannot read key file " + path + ": " + std::strerror(errno) + "\n";
        return false;
    }
    // A key file holds 64 hex digits; anything much larger is the wrong file.
    std::string text(4096, '\0');
    in.read(&text[0], std::streamsize(text.size()));
    text.resize(size_t(in.gcount()));
    if (in.gcount() == 4096 && in.peek() != std::char_traits<char>::eof()) {
        std::cerr << "cannot read key file " + path + ": too large for a key\n";
        return false;
    }
    const size_t begin = text.find_first_not_of(" \t\r\n");
    const size_t end = text.find_last_not_of(" \t\r\n");
    key = begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
    secure_wipe(&text[0], text.size());
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)))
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
