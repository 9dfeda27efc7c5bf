#include "driver/signer.h"

#include <gtest/gtest.h>

namespace {

const std::string kOne = std::string(63, '0') + "1";
const std::string kGenerator = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
const std::string kOrder = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141";

TEST(InitSigner, KeyDecodingAndRangeTable) {
    const struct {
        std::string priv;
        bool ok;
        std::string err;  // exact standard error
    } cases[] = {
        {kOne, true, "pub: " + kGenerator + "\n"},
        {"0x" + kOne, true, "pub: " + kGenerator + "\n"},
        {"0X" + kOne, true, "pub: " + kGenerator + "\n"},
        {kOne.substr(1), true, "pub: " + kGenerator + "\n"},  // 63 digits: a 0 goes in front
        {kOne.substr(2), false, "bad priv size\nsigner init failed\n"},
        {kOne + "0", false, "bad priv size\nsigner init failed\n"},
        {kOne + "00", false, "bad priv size\nsigner init failed\n"},
        {std::string(64, '0'), false, "invalid secp256k1 priv\nsigner init failed\n"},
        {kOrder, false, "invalid secp256k1 priv\nsigner init failed\n"},
        // Not a hex digit: refused, never read as some other key.
        {std::string(64, 'z'), false, "bad priv: not a hex digit\nsigner init failed\n"},
        {"zz" + kOne.substr(2), false, "bad priv: not a hex digit\nsigner init failed\n"},
        {" " + kOne.substr(1), false, "bad priv: not a hex digit\nsigner init failed\n"},
        {"0x0x" + kOne.substr(4), false, "bad priv: not a hex digit\nsigner init failed\n"},
    };
    for (const auto& c : cases) {
        Signer s;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(init_signer(c.priv, s), c.ok) << c.priv;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err) << c.priv;
        EXPECT_EQ(s.ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(s.seckey.size(), 32u);
        }
    }
}

TEST(InitSigner, KeyJustBelowTheOrderIsValid) {
    std::string below = kOrder;
    below.back() = '0';
    Signer s;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(init_signer(below, s));
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(s.pub_hex.size(), 66u);
    EXPECT_TRUE(s.pub_hex[0] == '0' && (s.pub_hex[1] == '2' || s.pub_hex[1] == '3'));
    EXPECT_EQ(err, "pub: " + s.pub_hex + "\n");
}

}  // namespace
