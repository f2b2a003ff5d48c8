/*
 * Tests the storage primitives and the template seal. The primitives are a 16-byte digest, a
 * cipher on two 32-bit words with a four-word key plus its 16-byte head wrappers, and
 * FileEncrpt/FileDecrpt. ens turns a template into base64 text, and dec opens that text into a
 * 1024-byte slot of a caller's table. Helpers produce repeatable bytes and decode sealed text, so
 * the stored block can be checked byte by byte against digests and ciphers the test computes
 * itself. Refusals are checked by return value, by the table staying untouched, and by the debug
 * output.
 */
#include "Md5sum.h"
#include "base64_codec.h"
#include "seal.h"
#include "Tea.h"

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Two lowercase digits per byte, high nibble first.
std::string hex(const unsigned char *data, size_t len)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < len; ++i) {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 15];
    }
    return text;
}

// Bytes run 1, 2, 3 and so on, so 130 bytes hold no zero and stay whole when passed as a C string.
Bytes counting(size_t len)
{
    Bytes data(len);
    for (size_t i = 0; i < len; ++i)
        data[i] = static_cast<unsigned char>(i + 1);
    return data;
}

// The same seed always yields the same bytes, which lets a test regenerate a template to compare
// against.
Bytes randomTemplate(size_t len, unsigned seed)
{
    std::mt19937 rng(seed);
    Bytes data(len);
    for (auto &b : data)
        b = static_cast<unsigned char>(rng());
    return data;
}

std::string seal(const QString &id, const Bytes &tmpl)
{
    // The text buffer holds the template plus 16 digest bytes, at four characters per started
    // three bytes, plus the NUL. For 1024 bytes that is 1040 bytes, so 4 * 347 = 1388 characters.
    std::string text(4 * ((tmpl.size() + 16 + 2) / 3) + 1, '\0');
    ens(id, tmpl.data(), static_cast<int>(tmpl.size()), &text[0]);
    text.resize(std::strlen(text.c_str()));
    return text;
}

Bytes decode(const std::string &text)
{
    // Base64 decodes to fewer bytes than characters, so text.size() bytes is enough; the block is
    // then cut to the count base64_decode returns.
    Bytes block(text.size());
    block.resize(static_cast<size_t>(base64_decode(text.c_str(), block.data())));
    return block;
}

TEST(StoreDigest, KnownVectors)
{
    const struct { Bytes input; const char *digest; } cases[] = {
        {{}, "e4c23762ed2823a27e62a64b95c024e7"},
        {{'a', 'b', 'c'}, "7999dc75e8da648c6727e137c5b77803"},
        {counting(130), "21a46f1c6ee1eda94ecc81bb020c1b78"},
    };
    for (const auto &c : cases) {
        std::string text(c.input.begin(), c.input.end());
        unsigned char digest[16];
        MDString(text.c_str(), digest);
        EXPECT_EQ(hex(digest, 16), c.digest) << text.size() << " bytes";
    }
}

TEST(StoreDigest, PiecewiseUpdateEqualsWhole)
{
    const Bytes data = counting(130);
    MD5_CTX context;
    MD5Init(&context);
    size_t at = 0;
    // The pieces add to 1 + 62 + 1 + 64 + 2 = 130, so the whole-input digest applies.
    for (unsigned piece : {1u, 62u, 1u, 64u, 2u}) {
        MD5Update(&context, data.data() + at, piece);
        at += piece;
    }
    ASSERT_EQ(at, data.size());
    unsigned char digest[16];
    MD5Final(digest, &context);
    EXPECT_EQ(hex(digest, 16), "21a46f1c6ee1eda94ecc81bb020c1b78");
}

TEST(StoreDigest, StopsAtFirstZeroByte)
{
    const Bytes data = {'a', 'b', 'c', 0, 'x'};
    unsigned char digest[16];
    // With length 5, only "abc" is digested, which gives the same value as the three-byte vector.
    MDPrefix(data.data(), data.size(), digest);
    EXPECT_EQ(hex(digest, 16), "7999dc75e8da648c6727e137c5b77803");
}

TEST(StoreCipher, TeaZeroVectorAndInverse)
{
    uint32_t key[4] = {0, 0, 0, 0};
    uint32_t block[2] = {0, 0};
    encrypt(block, key);
    EXPECT_EQ(block[0], 0x41ea3a0au);
    EXPECT_EQ(block[1], 0x94baa940u);

    // Encrypting and then decrypting under a non-zero key must restore both words.
    uint32_t otherKey[4] = {0x01234567, 0x89abcdef, 0xfedcba98, 0x76543210};
    uint32_t text[2] = {0xdeadbeef, 0x00c0ffee};
    encrypt(text, otherKey);
    decrypt(text, otherKey);
    EXPECT_EQ(text[0], 0xdeadbeefu);
    EXPECT_EQ(text[1], 0x00c0ffeeu);
}

TEST(StoreCipher, HeadHalvesEncipheredIndependentlyLittleEndian)
{
    uint8_t key[16] = {};
    uint8_t head[17] = {};
    head[16] = 0x5a;
    myencrypt(head, key);
    // Each 8-byte half is the zero-key block written little-endian: 0x41ea3a0a becomes bytes 0a 3a
    // ea 41. Byte 16 lies outside the head and is untouched.
    EXPECT_EQ(hex(head, 17), "0a3aea4140a9ba94" "0a3aea4140a9ba94" "5a");
    mydecrypt(head, key);
    EXPECT_EQ(hex(head, 17), std::string(32, '0') + "5a");
}

TEST(StoreCipher, HeadEncipheredOncePerStartedSixteenBytes)
{
    uint8_t key[16];
    for (int i = 0; i < 16; ++i)
        key[i] = static_cast<uint8_t>(3 * i + 1);
    // The number of rounds is len / 16 rounded up: 17 gives 2 and 1040 gives 65. Zero or negative
    // lengths encipher nothing.
    const struct { int len; int rounds; } cases[] = {{0, 0}, {-5, 0}, {1, 1}, {16, 1}, {17, 2}, {1040, 65}};
    for (const auto &c : cases) {
        Bytes data = randomTemplate(40, 7);
        Bytes expected = data;
        for (int i = 0; i < c.rounds; ++i)
            myencrypt(expected.data(), key);
        FileEncrpt(key, data.data(), c.len);
        EXPECT_EQ(data, expected) << c.len;
        FileDecrpt(key, data.data(), c.len);
        EXPECT_EQ(data, randomTemplate(40, 7)) << c.len;
    }
}

const QString kUser = QStringLiteral("alice");

// 1040 bytes is 2 more than a multiple of 3, so the text ends in exactly one '='. dec with index 3
// writes only bytes 3072 to 4095 of the table.
TEST(TemplateSeal, ModuleTemplateFillsExactlyItsSlot)
{
    const Bytes tmpl = randomTemplate(1024, 1);
    const std::string text = seal(kUser, tmpl);
    EXPECT_EQ(text.size(), 1388u);
    EXPECT_EQ(text.back(), '=');
    EXPECT_NE(text[text.size() - 2], '=');

    Bytes table(10240, 0xaa);
    ASSERT_EQ(dec(kUser, text.c_str(), 3, table.data()), 1);
    for (size_t i = 0; i < table.size(); ++i) {
        const bool inSlot = i >= 3 * 1024 && i < 4 * 1024;
        ASSERT_EQ(table[i], inSlot ? tmpl[i - 3 * 1024] : 0xaa) << i;
    }
}

TEST(TemplateSeal, OpensEveryLengthItSeals)
{
    for (size_t len = 0; len <= 1024; ++len) {
        Bytes tmpl = randomTemplate(len, static_cast<unsigned>(len));
        const std::string text = seal(kUser, tmpl);
        // The sealed text length is 4 * ceil((len + 16) / 3), with no padding characters beyond
        // that.
        ASSERT_EQ(text.size(), 4 * ((len + 16 + 2) / 3)) << len;
        Bytes slot(1024, 0xaa);
        ASSERT_EQ(dec(kUser, text.c_str(), 0, slot.data()), 1) << len;
        ASSERT_TRUE(std::equal(tmpl.begin(), tmpl.end(), slot.begin())) << len;
    }
}

// The stored form: template with its first sixteen bytes enciphered once per started
// sixteen bytes of the block, under the digest of the id; then the check digest in plain.
TEST(TemplateSeal, StoredLayout)
{
    const QString id = QStringLiteral("用户");
    Bytes tmpl = randomTemplate(1024, 2);
    // The zero at index 20 limits the check digest to the first 20 bytes.
    tmpl[20] = 0;
    const Bytes block = decode(seal(id, tmpl));
    ASSERT_EQ(block.size(), 1040u);

    unsigned char digest[16];
    MDPrefix(tmpl.data(), 20, digest);
    EXPECT_TRUE(std::equal(digest, digest + 16, block.begin() + 1024)) << "digest of the bytes before the zero";
    EXPECT_TRUE(std::equal(tmpl.begin() + 16, tmpl.end(), block.begin() + 16));

    unsigned char key[16];
    MDString("\xe7\x94\xa8\xe6\x88\xb7", key);   // the id in UTF-8
    Bytes head(tmpl.begin(), tmpl.begin() + 16);
    // The decoded block is 1040 bytes, so the head goes through 65 rounds.
    for (int i = 0; i < 65; ++i)
        myencrypt(head.data(), key);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), block.begin()));
}

TEST(TemplateSeal, EmptyTemplateIsEncipheredDigestOfNothing)
{
    // An empty template leaves only the 16-byte digest; 16 bytes encode to 24 characters ending in
    // "==", and one started sixteen means a single round.
    const std::string text = seal(kUser, {});
    EXPECT_EQ(text.size(), 24u);
    EXPECT_EQ(text.substr(22), "==");

    unsigned char expected[16];
    MDString("", expected);
    unsigned char key[16];
    MDString("alice", key);
    myencrypt(expected, key);
    const Bytes block = decode(text);
    EXPECT_EQ(hex(block.data(), block.size()), hex(expected, 16));
}

TEST(TemplateSeal, BytesAfterTheHashedPrefixAreNotChecked)
{
    Bytes tmpl = randomTemplate(1024, 3);
    // A zero first byte means the digest covers nothing, so a flipped byte at 500 still opens and
    // is delivered flipped.
    tmpl[0] = 0;
    Bytes block = decode(seal(kUser, tmpl));
    block[500] ^= 0xff;
    std::string text(4 * ((block.size() + 2) / 3) + 1, '\0');
    base64_encode(block.data(), static_cast<int>(block.size()), &text[0]);

    Bytes slot(1024, 0);
    ASSERT_EQ(dec(kUser, text.c_str(), 0, slot.data()), 1);
    tmpl[500] ^= 0xff;
    EXPECT_EQ(slot, tmpl);
}

std::string reencode(Bytes block)
{
    std::string text(4 * ((block.size() + 2) / 3) + 1, '\0');
    text.resize(static_cast<size_t>(base64_encode(block.data(), static_cast<int>(block.size()), &text[0])));
    return text;
}

TEST(TemplateSeal, RefusesWhatItDidNotSealForThisUser)
{
    const Bytes tmpl = randomTemplate(1024, 4);
    const std::string good = seal(kUser, tmpl);
    Bytes alteredHead = decode(good);
    // Flipping one bit of the enciphered head must make the check fail.
    alteredHead[3] ^= 1;
    Bytes longBlock = decode(good);
    // The extra byte makes a 1041-byte block, one more than a full slot.
    longBlock.push_back(0);

    const struct { const char *why; QString id; std::string text; } cases[] = {
        {"another user", QStringLiteral("bob"), good},
        {"id differing only in case", QStringLiteral("alicE"), good},
        {"altered head", kUser, reencode(alteredHead)},
        {"truncated", kUser, good.substr(0, 1000)},
        {"shorter than a digest", kUser, "AAAA"},
        {"empty", kUser, ""},
        {"one byte more than a slot", kUser, reencode(longBlock)},
        {"1388 characters without filling", kUser, good.substr(0, 1387) + "A"},
        {"longer than any sealed text", kUser, good + good},
    };
    for (const auto &c : cases) {
        std::vector<char> text(c.text.begin(), c.text.end());
        text.push_back('\0');
        // The table spans slot 1 and 64 bytes past it, so any write into or beyond the slot would
        // show.
        Bytes table(2 * 1024 + 64, 0xaa);
        EXPECT_EQ(dec(c.id, text.data(), 1, table.data()), 0) << c.why;
        EXPECT_EQ(table, Bytes(2 * 1024 + 64, 0xaa)) << c.why;
    }
}

// Collects the messages Qt reports while it lives; any but a debug message is marked.
class MessageLog
{
public:
    // The collected list is static and shared by every instance, so it is cleared here; the
    // destructor puts back the handler saved on construction.
    MessageLog() : previous(qInstallMessageHandler(record)) { lines().clear(); }
    ~MessageLog() { qInstallMessageHandler(previous); }
    QStringList messages() const { return lines(); }

private:
    // The list lives in a function-local static because record is a plain function pointer and has
    // no object to reach.
    static QStringList &lines()
    {
        static QStringList collected;
        return collected;
    }
    static void record(QtMsgType type, const QMessageLogContext &, const QString &text)
    {
        lines() << (type == QtDebugMsg ? text : QStringLiteral("(not debug) ") + text);
    }
    QtMessageHandler previous;
};

// A successful open logs nothing, while each refusal logs the same line once as a debug message.
TEST(TemplateSeal, RefusalIsReportedOnTheDebugOutput)
{
    const std::string good = seal(kUser, randomTemplate(1024, 5));
    Bytes slot(1024);
    MessageLog log;
    ASSERT_EQ(dec(kUser, good.c_str(), 0, slot.data()), 1);
    EXPECT_TRUE(log.messages().isEmpty()) << "an opened value reports nothing";

    ASSERT_EQ(dec(QStringLiteral("bob"), good.c_str(), 0, slot.data()), 0);
    ASSERT_EQ(dec(kUser, "AAAA", 0, slot.data()), 0);
    const QString unrecognised = QStringLiteral("未知指纹\r\n");
    EXPECT_EQ(log.messages(), QStringList({unrecognised, unrecognised}));
}

} // namespace
