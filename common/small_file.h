// Reading a small file that someone else may have planted things at: a key
// file, a config file, a cache file. A FIFO at the path must not hold the
// miner, a device file must not be read forever, and (where asked) a link
// must not be followed.
#pragma once

#include <cstddef>
#include <string>

enum class FileRead { Ok, Missing, Failed };

// Reads the regular file at path whole, up to max_bytes. Missing when there
// is none; Failed with the reason in why otherwise ("not a regular file",
// "larger than N bytes", the system's text). mode, when given, gets the
// permission bits of the very file that was read.
FileRead read_small_file(const std::string& path, size_t max_bytes, bool follow_links, std::string& text,
                         std::string& why, unsigned* mode = nullptr);
