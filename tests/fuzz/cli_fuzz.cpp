// The command line: arguments are the input split at NUL bytes.
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "driver/cli.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::cerr.rdbuf(nullptr);  // usage texts would drown the fuzzer's own output
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args{"zembrel-gpu-miner"};
    std::string current;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    args.push_back(current);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    Cli cli;
    // --version answers before the key or any value is read.
    if (parse_cli(static_cast<int>(args.size()), argv.data(), cli) && !cli.version) {
        if (cli.priv.empty() && cli.privFile.empty()) __builtin_trap();
        if (cli.logInterval < 1 || cli.startBatch < 1) __builtin_trap();
    }
    return 0;
}
