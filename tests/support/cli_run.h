// parse_cli as main calls it, for the tests of the settings it reads: the
// arguments after the program's name, a clean environment of the variables
// it reads, what it wrote to standard error, and files written for --config.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "driver/cli.h"
#include "driver/settings.h"

class CliRun : public ::testing::Test {
protected:
    void SetUp() override {
        for (const Setting& s : settings())
            if (s.env) unsetenv(s.env);
    }
    void TearDown() override { SetUp(); }

    // Returns parse_cli's result and leaves what it wrote to standard error
    // in err.
    bool run(std::vector<std::string> args, Cli& cli) {
        args.insert(args.begin(), "zembrel-gpu-miner");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        ::testing::internal::CaptureStderr();
        const bool ok = parse_cli(static_cast<int>(argv.size()), argv.data(), cli);
        err = ::testing::internal::GetCapturedStderr();
        return ok;
    }

    // A config file holding text; the same path each time in one process.
    std::string write(const std::string& text) {
        const std::string path = ::testing::TempDir() + "zembrel-config-" + std::to_string(getpid()) + ".toml";
        FILE* f = std::fopen(path.c_str(), "w");
        std::fputs(text.c_str(), f);
        std::fclose(f);
        return path;
    }

    std::string err;
};
