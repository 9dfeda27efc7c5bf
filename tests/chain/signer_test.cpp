/*
 * Checks key loading and signing. It covers the private keys make_signer accepts or refuses, each
 * with its exact reason, and shows that a signature made by sign_text verifies only against the
 * same text and public key.
 */
#include "chain/signer.h"

#include <gtest/gtest.h>

namespace {

// Private key one, written as 64 hex digits. Its public key is expected to be kGenerator.
const std::string kOne = std::string(63, '0') + "1";
const std::string kGenerator = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
const std::string kOrder = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141";

// A 63-digit key gets a leading zero, while 62 digits, or 65 and more, are refused by size. The
// all-zero key and a key equal to kOrder are out of range. Any non-digit, a space or a second 0x
// included, is refused instead of being read leniently the way hexToBytes would read it.
TEST(MakeSigner, KeyDecodingAndRangeTable) {
    const struct {
        std::string priv;
        std::string why;  // empty: accepted, with the generator's public key
    } cases[] = {
        {kOne, ""},
        {"0x" + kOne, ""},
        {"0X" + kOne, ""},
        {kOne.substr(1), ""},  // 63 digits: a 0 goes in front
        {kOne.substr(2), "bad priv size"},
        {kOne + "0", "bad priv size"},
        {kOne + "00", "bad priv size"},
        {std::string(64, '0'), "invalid secp256k1 priv"},
        {kOrder, "invalid secp256k1 priv"},
        // Not a hex digit: refused, never read as some other key.
        {std::string(64, 'z'), "bad priv: not a hex digit"},
        {"zz" + kOne.substr(2), "bad priv: not a hex digit"},
        {" " + kOne.substr(1), "bad priv: not a hex digit"},
        {"0x0x" + kOne.substr(4), "bad priv: not a hex digit"},
    };
    for (const auto& c : cases) {
        Signer s;
        std::string why;
        EXPECT_EQ(make_signer(c.priv, s, why), c.why.empty()) << c.priv;
        EXPECT_EQ(why, c.why) << c.priv;
        EXPECT_EQ(s.ok, c.why.empty());
        if (c.why.empty()) {
            EXPECT_EQ(s.seckey.size(), 32u);
            EXPECT_EQ(s.pub_hex, kGenerator);
        }
    }
    // Turning the final 1 of kOrder into 0 gives kOrder minus one. It must be accepted and yield a
    // 66-digit compressed key starting 02 or 03.
    std::string below = kOrder;
    below.back() = '0';
    Signer s;
    std::string why;
    ASSERT_TRUE(make_signer(below, s, why)) << "the largest valid key";
    ASSERT_EQ(s.pub_hex.size(), 66u);
    EXPECT_TRUE(s.pub_hex[0] == '0' && (s.pub_hex[1] == '2' || s.pub_hex[1] == '3'));
}

// What the miner signs is what a node checks: a signature holds for its own
// text and key only, and a text that is not DER is named as such.
TEST(SignText, SignaturesVerifyForTheirTextAndKeyOnly) {
    Signer one, two;
    std::string why;
    ASSERT_TRUE(make_signer(kOne, one, why));
    ASSERT_TRUE(make_signer(std::string(63, '0') + "2", two, why));
    const std::string text = "{\"timestamp\":1,\"transactions\":[]}";
    const std::string sig = sign_text(one, text);
    ASSERT_FALSE(sig.empty());
    EXPECT_EQ(sign_text(one, text), sig) << "deterministic nonces";
    const struct {
        std::string text, sig, pub, why;
    } cases[] = {
        {text, sig, one.pub_hex, ""},
        {text + " ", sig, one.pub_hex, "does not verify (or is not low-S)"},
        {text, sig, two.pub_hex, "does not verify (or is not low-S)"},
        {text, "3006", one.pub_hex, "signature is not DER"},
        {text, sig, "02abcd", "proposer is not a public key"},
    };
    // A failed check gives its reason in w. A changed text and a wrong key give the same message,
    // while a too-short signature or public key is named before any verifying is tried.
    for (const auto& c : cases) {
        std::string w;
        EXPECT_EQ(verify_text_signature(c.text, c.sig, c.pub, w), c.why.empty()) << c.why;
        EXPECT_EQ(w, c.why);
    }
    EXPECT_EQ(sign_text(Signer(), text), "") << "a signer without a key signs nothing";
}

}  // namespace
