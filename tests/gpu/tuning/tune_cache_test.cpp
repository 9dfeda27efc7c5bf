/*
 * Tests TuneCache, which keeps a tuning result (a batch size and a rate) in a file under the
 * directory it is given, at the path path_for names for a TuneKey. Each test stores and then loads
 * through one cache. load answers false when there is nothing usable, and sets a warning only when
 * a file is there but refused. The tests cover a key that differs in one field, files with bad
 * contents, and links, a FIFO and four threads of stores at the file's name.
 */
#include "gpu/tuning/tune_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>
#include <nlohmann/json.hpp>

namespace {

// Each test gets a new empty directory and a baseline key. Its max_batch of 64 is the bound that
// makes a stored batch of 65 out of range.
class TuneCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX in place and returns null on failure, so dir is set
        // only after the directory exists.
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
    // Removing the directory through the shell also takes the links and the FIFO that tests plant.
    void TearDown() override { std::system(("rm -rf " + dir).c_str()); }
    std::string dir;
    // Tests copy this key and change one field at a time; they do not change it in place.
    TuneKey key;
};

TEST_F(TuneCacheTest, StoredResultComesBackForTheSameKeyOnly) {
    const TuneCache cache(dir + "/a/b");  // made on the first store
    int batch = 0;
    double rate = 0;
    std::string warning, why;
    // Before any store there is no file, so the miss comes with an empty warning.
    EXPECT_FALSE(cache.load(key, batch, rate, warning));
    EXPECT_EQ(warning, "") << "no file is not worth a warning";
    ASSERT_TRUE(cache.store(key, 24, 917.5, why)) << why;
    ASSERT_TRUE(cache.load(key, batch, rate, warning));
    EXPECT_EQ(batch, 24);
    EXPECT_EQ(rate, 917.5);
    // The unary plus turns each captureless lambda into a plain function pointer, so the braced
    // list has one element type. Each change alters one field, and that field must move the file
    // and miss the stored result.
    for (auto change : {+[](TuneKey& k) { k.precompute = false; }, +[](TuneKey& k) { k.kernel = "other"; },
                        +[](TuneKey& k) { k.max_batch = 65; }, +[](TuneKey& k) { k.mode = TuneMode::Saturate; }}) {
        TuneKey other = key;
        change(other);
        EXPECT_NE(cache.path_for(other), cache.path_for(key));
        EXPECT_FALSE(cache.load(other, batch, rate, warning));
    }
    EXPECT_EQ(key.kernel.size(), 12u);
    EXPECT_EQ(key.text().find("mode"), std::string::npos) << "results kept before there were modes are Steps'";
    // A cache made with an empty directory loads nothing.
    EXPECT_EQ(TuneCache("").load(key, batch, rate, warning), false);
}

TEST_F(TuneCacheTest, FilesThatCannotBeUsedAreIgnoredWithAReason) {
    const TuneCache cache(dir);
    std::string why;
    ASSERT_TRUE(cache.store(key, 24, 900, why));
    const std::string path = cache.path_for(key);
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
        // The temporary stream closes at the end of the statement, so the bytes are flushed before
        // load reads them.
        std::ofstream(path, std::ios::trunc) << c.content;
        int batch = 7;
        double rate = 7;
        std::string warning;
        EXPECT_FALSE(cache.load(key, batch, rate, warning)) << c.content.substr(0, 40);
        EXPECT_EQ(warning, "ignoring the tuning cache " + path + ": " + c.reason) << c.content.substr(0, 40);
        // A refused file leaves batch at its sentinel 7: nothing is written through the
        // out-parameters.
        EXPECT_EQ(batch, 7);
    }
}

// The cache is written where anyone may plant things (a shared home, a
// cache dir another program uses): a link at the cache file's name is
// replaced, never written through; a FIFO there holds no start; two stores
// of one key never tear the file; nothing is left beside it.
TEST_F(TuneCacheTest, PlantedLinksAndFifosAreNeverFollowedOrWaitedOn) {
    const TuneCache cache(dir);
    const std::string path = cache.path_for(key);
    const std::string victim = dir + "/victim";
    std::ofstream(victim) << "precious";
    ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
    // A second link sits at the name a temporary would likely get, so a store that wrote through
    // either link would overwrite victim.
    ASSERT_EQ(symlink(victim.c_str(), (path + ".tmp").c_str()), 0);  // the obvious temporary name
    std::string why, warning;
    int batch = 0;
    double rate = 0;
    EXPECT_FALSE(cache.load(key, batch, rate, warning)) << "a link is no cache file";
    ASSERT_TRUE(cache.store(key, 24, 900, why)) << why;
    std::ifstream in(victim);
    // victim still reads "precious", so the store replaced the link at the cache name instead of
    // writing through it.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious");
    ASSERT_TRUE(cache.load(key, batch, rate, warning)) << warning;
    EXPECT_EQ(batch, 24);

    unlink(path.c_str());
    // Opening a FIFO for reading waits for a writer, so load must see that the entry is not a
    // regular file without opening it that way.
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    EXPECT_FALSE(cache.load(key, batch, rate, warning));
    EXPECT_EQ(warning, "ignoring the tuning cache " + path + ": not a regular file");
    EXPECT_TRUE(cache.store(key, 32, 950, why)) << why;
    EXPECT_TRUE(cache.load(key, batch, rate, warning));
    EXPECT_EQ(batch, 32);

    // Four threads each store 50 times, with batches 8 to 11. Afterwards the file must still load,
    // so no store left it half written.
    std::vector<std::thread> stores;
    for (int i = 0; i < 4; ++i)
        stores.emplace_back([&, i] {
            std::string w;
            for (int j = 0; j < 50; ++j) cache.store(key, 8 + i, 100.0 * i, w);
        });
    for (auto& t : stores) t.join();
    ASSERT_TRUE(cache.load(key, batch, rate, warning)) << warning;
    EXPECT_GE(batch, 8);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    // Strips the directory and its slash to leave the bare file name that directory_iterator
    // reports.
    const std::string file = path.substr(dir.size() + 1);
    // The directory holds only the cache file, the entry at the planted .tmp name and victim, so
    // the stores left no other file behind.
    EXPECT_EQ(names, (std::vector<std::string>{file, file + ".tmp", "victim"})) << "no temporary is left";
}

}  // namespace
