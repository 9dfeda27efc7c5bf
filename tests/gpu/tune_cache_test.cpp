/*
 * Tests TuneCache, which stores a tuned batch size and hash rate under a path derived from a
 * TuneKey and loads them back. Each test gets a fresh temporary directory and a fixed key from the
 * fixture. The tests check that a result comes back only for the key it was stored under, and that
 * a file unusable for any reason is skipped with a warning naming its path and the reason.
 */
#include "gpu/tune_cache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

namespace {

class TuneCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX in place, so afterwards tmpl holds the name of the directory
        // it created.
        char tmpl[] = "/tmp/zembrel-tune-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        key.device_name = "CPU: test";
        key.backend = "cpu";
        key.start_batch = 8;
        key.max_batch = 64;
        key.step_factor = 1.15;
        key.step_seconds = 8;
        key.warmup_seconds = 3;
        key.tolerance = 0.02;
    }
    void TearDown() override { std::system(("rm -rf " + dir).c_str()); }
    std::string dir;
    TuneKey key;
};

TEST_F(TuneCacheTest, StoredResultComesBackForTheSameKeyOnly) {
    const TuneCache cache(dir + "/a/b");  // made on the first store
    int batch = 0;
    double rate = 0;
    std::string warning, why;
    // With no file yet, load fails quietly and leaves the warning empty.
    EXPECT_FALSE(cache.load(key, batch, rate, warning));
    EXPECT_EQ(warning, "") << "no file is not worth a warning";
    ASSERT_TRUE(cache.store(key, 24, 917.5, why)) << why;
    ASSERT_TRUE(cache.load(key, batch, rate, warning));
    EXPECT_EQ(batch, 24);
    EXPECT_EQ(rate, 917.5);
    // Each lambda changes one key field. The path must then differ, so nothing stored for the
    // original key loads.
    for (auto change : {+[](TuneKey& k) { k.precompute = false; }, +[](TuneKey& k) { k.kernel = "other"; },
                        +[](TuneKey& k) { k.max_batch = 65; }}) {
        TuneKey other = key;
        change(other);
        EXPECT_NE(cache.path_for(other), cache.path_for(key));
        EXPECT_FALSE(cache.load(other, batch, rate, warning));
    }
    EXPECT_EQ(key.kernel.size(), 12u);
    // A cache with an empty directory loads nothing.
    EXPECT_EQ(TuneCache("").load(key, batch, rate, warning), false);
}

TEST_F(TuneCacheTest, FilesThatCannotBeUsedAreIgnoredWithAReason) {
    const TuneCache cache(dir);
    std::string why;
    ASSERT_TRUE(cache.store(key, 24, 900, why));
    const std::string path = cache.path_for(key);
    // The 65 case is out of range because it is above key.max_batch of 64. Batch 0 and a negative
    // rate are rejected too.
    const struct {
        std::string content, reason;
    } cases[] = {
        {"", "not a tuning result"},
        {"{\"key\":", "not a tuning result"},
        {"[1,2]", "not a tuning result"},
        {nlohmann::json{{"key", key.text()}, {"batch", "24"}, {"rate", 1}}.dump(), "not a tuning result"},
        {nlohmann::json{{"key", "device=other\n"}, {"batch", 24}, {"rate", 1}}.dump(), "made for other settings"},
        {nlohmann::json{{"key", key.text()}, {"batch", 65}, {"rate", 1}}.dump(), "values out of range"},
        {nlohmann::json{{"key", key.text()}, {"batch", 0}, {"rate", 1}}.dump(), "values out of range"},
        {nlohmann::json{{"key", key.text()}, {"batch", 24}, {"rate", -1}}.dump(), "values out of range"},
        {std::string(100000, ' '), "not a tuning result"},
    };
    for (const auto& c : cases) {
        // Overwrites the stored result with each case's content.
        std::ofstream(path, std::ios::trunc) << c.content;
        int batch = 7;
        double rate = 7;
        std::string warning;
        EXPECT_FALSE(cache.load(key, batch, rate, warning)) << c.content.substr(0, 40);
        EXPECT_EQ(warning, "ignoring the tuning cache " + path + ": " + c.reason) << c.content.substr(0, 40);
        // A failed load leaves the output batch untouched.
        EXPECT_EQ(batch, 7);
    }
}

}  // namespace
