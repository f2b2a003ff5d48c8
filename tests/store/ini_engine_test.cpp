/*
 * Tests a profile-file reader and writer through MyIniTestAccess. Table-driven read cases build a
 * file in a temporary directory, call read with a section, key, default and buffer size, and
 * compare the returned count and the buffer. Write cases compare the whole file after the call.
 * Further tests check the mode and owner of a rewritten file, that no temporary file remains, and
 * the string helpers stptok, rmbrackets and rmquotes on their own. Each ProfileFile test gets a
 * fresh directory, so no case sees another's file.
 */
#include "MyIniTestAccess.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <QDir>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string kLong = "k=" + std::string(3000, 'x');   // wider than one 2047-byte read
// kLong is 3002 characters; the cases show a first read keeping "k=" and 2045 x's, and 3000 - 2045
// leaves these 955, which then parse as a separate line.
const std::string kLongRest(955, 'x');                      // what lies past the first read

// Fixture that gives each test a fresh temporary directory and the path of one file named
// "profile" inside it.
class ProfileFile : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    // A nullopt leaves the file absent, which the missing-file cases depend on.
    void create(const std::optional<std::string> &content)
    {
        if (content)
            writeFile(path, *content);
    }

    QTemporaryDir dir;
    // This must stay declared after dir, because members initialise in declaration order and path
    // reads dir.
    const std::string path = dir.path().toStdString() + "/profile";
};

// A null key asks for the list of keys in app, and a null app asks for the list of sections. size
// is the buffer length handed to read, and result is the count read must return.
struct ReadCase
{
    const char *name;
    std::optional<std::string> file;
    const char *app;
    const char *key;
    const char *def;
    size_t size;
    std::string expected;   // a value, or a list with its NULs and the closing NUL
    size_t result;
};

class ProfileRead : public ProfileFile, public ::testing::WithParamInterface<ReadCase>
{
};

TEST_P(ProfileRead, ReturnsValueOrListAsStored)
{
    const ReadCase &c = GetParam();
    create(c.file);
    // The buffer is prefilled with '#' so a missing terminator or stray write shows up in the
    // comparison.
    std::vector<char> out(c.size, '#');
    const size_t result = MyIniTestAccess::read(c.app, c.key, c.def, out.data(), c.size, path.c_str());

    EXPECT_EQ(result, c.result);
    // A value ends at its first NUL, but a list holds embedded NULs, so it is compared over
    // exactly expected.size() bytes.
    if (c.key) {
        EXPECT_EQ(std::string(out.data()), c.expected);
    } else {
        EXPECT_EQ(std::string(out.data(), c.expected.size()), c.expected);
    }
    EXPECT_EQ(fileExists(path), c.file.has_value()) << "reading creates nothing";
}

using namespace std::string_literals;

// Worked numbers: ValueCutToSize passes size 4 and gets "abc" and 3, since one byte is kept for
// the NUL. List results exclude the two closing NULs: "k1\0k2\0\0" is 7 bytes and returns 5. In
// KeyListTruncated, size 8 fits "abc\0", cuts "defgh" to "de" so both closing NULs still fit, and
// drops "ij". Defaults are trimmed and unquoted like values: " 'd' " gives "d". Case folding
// covers ASCII only, so an accented capital letter misses its lower-case form.
INSTANTIATE_TEST_SUITE_P(Engine, ProfileRead, ::testing::Values(
    ReadCase{"Plain", "[s]\nk=v\n", "s", "k", nullptr, 64, "v", 1},
    ReadCase{"SectionAndKeyIgnoreAsciiCase", "[User]\nKey  = v\n", "user", "KEY", nullptr, 64, "v", 1},
    ReadCase{"NonAsciiBytesMatchExactly", "[s]\n\xc3\x89=v\n", "s", "\xc3\xa9", "d", 64, "d", 1},
    ReadCase{"Utf8KeyMatches", "[\xe7\x94\xa8]\n\xe6\x8c\x87=v\n", "\xe7\x94\xa8", "\xe6\x8c\x87", nullptr, 64, "v", 1},
    ReadCase{"ValueTrimmed", "  [s]  \r\n  k =  a b \t\r\n", "s", "k", nullptr, 64, "a b", 3},
    ReadCase{"SingleQuotesRemoved", "[s]\nk='x'\n", "s", "k", nullptr, 64, "x", 1},
    ReadCase{"DoubleQuotesRemoved", "[s]\nk=\" x \"\n", "s", "k", nullptr, 64, " x ", 3},
    ReadCase{"MixedQuotesKept", "[s]\nk='x\"\n", "s", "k", nullptr, 64, "'x\"", 3},
    ReadCase{"LoneQuoteKept", "[s]\nk='\n", "s", "k", nullptr, 64, "'", 1},
    ReadCase{"ValueAfterFirstEquals", "[s]\nk=a=b\n", "s", "k", nullptr, 64, "a=b", 3},
    ReadCase{"CommentsSkipped", ";[s]\n[s]\n;k=c\nk=v\n", "s", "k", nullptr, 64, "v", 1},
    ReadCase{"FirstMatchingHeaderOnly", "[s]\na=1\n[s]\nk=2\n", "s", "k", "d", 64, "d", 1},
    ReadCase{"IncompleteHeaderEndsSection", "[s]\n[t\nk=v\n", "s", "k", "d", 64, "d", 1},
    ReadCase{"IncompleteHeaderBeforeIgnored", "[s\n[s]\nk=v\n", "s", "k", nullptr, 64, "v", 1},
    ReadCase{"MatchWithoutEqualsIsNotFound", "[s]\nk\nk=v\n", "s", "k", "d", 64, "d", 1},
    ReadCase{"MissingKeyGivesDefault", "[s]\nk=v\n", "s", "x", " 'd' ", 64, "d", 1},
    ReadCase{"MissingSectionNoDefault", "[s]\nk=v\n", "t", "k", nullptr, 64, "", 0},
    ReadCase{"MissingFileGivesDefault", std::nullopt, "s", "k", "d", 64, "d", 1},
    ReadCase{"ValueCutToSize", "[s]\nk=abcdef\n", "s", "k", nullptr, 4, "abc", 3},
    ReadCase{"EmptyKey", "[s]\n=v\n", "s", "", nullptr, 64, "v", 1},
    ReadCase{"BlankLineAfterHeaderIsEmptyKeyWithoutValue", "[s]\n \nk=v\n", "s", "", "d", 64, "d", 1},
    ReadCase{"LongLineValueEndsAtReadWidth", "[s]\n" + kLong + "\n", "s", "k", nullptr, 4096,
             std::string(2045, 'x'), 2045},
    ReadCase{"LongLineRestIsALineOfItsOwn", "[s]\n" + kLong + "\n", "s", kLongRest.c_str(), "d",
             64, "d", 1},
    ReadCase{"KeyList", "[s]\nk1=v\n;c\nk2 =w\n[t]\nk3=u\n", "s", nullptr, nullptr, 64, "k1\0k2\0\0"s, 5},
    ReadCase{"KeyListSkipsWhitespaceOnlyLines", "[s]\nk1=v\n \r\nk2=w\n", "s", nullptr, nullptr, 64,
             "k1\0k2\0\0"s, 5},
    ReadCase{"KeyListOfEmptyKeyLine", "[s]\n=v\n", "s", nullptr, nullptr, 64, "\0\0"s, 0},
    ReadCase{"KeyListTruncated", "[s]\nabc=1\ndefgh=2\nij=3\n", "s", nullptr, nullptr, 8, "abc\0de\0\0"s, 6},
    ReadCase{"KeyListOfEmptySectionGivesDefault", "[s]\n[t]\n", "s", nullptr, "d", 64, "d", 1},
    ReadCase{"SectionList", "[a]\nx=1\n;[c]\n[ b ]\n[d\n[e]\n", nullptr, nullptr, nullptr, 64,
             "a\0 b \0e\0\0"s, 7},
    ReadCase{"SectionListOfMissingFile", std::nullopt, nullptr, nullptr, nullptr, 64, "\0\0"s, 0}),
    [](const ::testing::TestParamInfo<ReadCase> &info) { return std::string(info.param.name); });

// A null key removes the whole section and a null value removes the key. An after of nullopt means
// the file must not exist once write returns.
struct WriteCase
{
    const char *name;
    std::optional<std::string> before;
    const char *app;
    const char *key;
    const char *value;
    std::optional<std::string> after;
    BOOL result;
};

class ProfileWrite : public ProfileFile, public ::testing::WithParamInterface<WriteCase>
{
};

TEST_P(ProfileWrite, RewritesFileAsExpected)
{
    const WriteCase &c = GetParam();
    create(c.before);
    EXPECT_EQ(MyIniTestAccess::write(c.app, c.key, c.value, path.c_str()), c.result);
    // This is an assert because comparing the contents of a file that should not exist would be
    // meaningless.
    ASSERT_EQ(fileExists(path), c.after.has_value());
    if (c.after) {
        EXPECT_EQ(readFile(path), *c.after);
    }
}

// Worked cases: any rewrite trims every line and turns CRLF into LF, as RewriteTrimsEveryLine
// shows. A new key goes just before the next header, after any blank lines. Removing a missing key
// returns 0 yet still rewrites, and when the section is absent it appends a bare header. Removing
// a section also drops its blank lines but keeps its comment lines and any later section of the
// same name.
INSTANTIATE_TEST_SUITE_P(Engine, ProfileWrite, ::testing::Values(
    WriteCase{"SetCreatesMissingFile", std::nullopt, "s", "k", "v", "[s]\nk=v\n", 1},
    WriteCase{"RemoveKeyLeavesMissingFileMissing", std::nullopt, "s", "k", nullptr, std::nullopt, 0},
    WriteCase{"RemoveSectionLeavesMissingFileMissing", std::nullopt, "s", nullptr, nullptr, std::nullopt, 0},
    WriteCase{"SetAppendsMissingSection", "[a]\nx=1\n", "s", "k", "v", "[a]\nx=1\n[s]\nk=v\n", 1},
    WriteCase{"SetInsertsBeforeNextSection", "[s]\na=1\n\n[t]\nb=2\n", "s", "k", "v",
              "[s]\na=1\n\nk=v\n[t]\nb=2\n", 1},
    WriteCase{"SetReplacesFirstOccurrenceOnly", "[s]\nk=1\nk=2\n", "s", "k", "9", "[s]\nk=9\nk=2\n", 1},
    WriteCase{"SetMatchesAsciiCase", "[S]\nKey = 1\n", "s", "key", "2", "[S]\nkey=2\n", 1},
    WriteCase{"SetWritesValueUnquoted", "[s]\n", "s", "k", " 'q' ", "[s]\nk= 'q' \n", 1},
    WriteCase{"RemoveKey", "[s]\na=1\nk=2\nb=3\n", "s", "k", nullptr, "[s]\na=1\nb=3\n", 1},
    WriteCase{"RemoveMissingKeyAtEnd", "[s]\na=1\n", "s", "k", nullptr, "[s]\na=1\n", 0},
    WriteCase{"RemoveKeyOfAbsentSectionAppendsHeader", "[a]\nx=1\n", "s", "k", nullptr, "[a]\nx=1\n[s]\n", 0},
    WriteCase{"RemoveSectionKeepsCommentsAndLaterTwins", "[s]\na=1\n;c\n\nb=2\n[t]\nc=3\n[s]\nd=4\n", "s",
              nullptr, nullptr, ";c\n[t]\nc=3\n[s]\nd=4\n", 1},
    WriteCase{"RemoveSectionAtEnd", "[t]\nc=3\n[S]\na=1\n", "s", nullptr, nullptr, "[t]\nc=3\n", 0},
    WriteCase{"RewriteTrimsEveryLine", "  [s] \r\n  k = v  \r\n\n;  c  \r\n", "s", "x", "1",
              "[s]\nk = v\n\n;  c\nx=1\n", 1},
    WriteCase{"IncompleteHeaderBeforeSectionDropped", "x=0\n[bad\n[s]\nk=1\n", "s", "k", "2",
              "x=0\n[s]\nk=2\n", 1},
    WriteCase{"IncompleteHeaderEndsSection", "[s]\nk=1\n[bad\n", "s", "n", "2", "[s]\nk=1\nn=2\n[bad\n", 1},
    WriteCase{"EmptyKeyRemovesEqualsLine", "[s]\n=x\nk=1\n", "s", "", nullptr, "[s]\nk=1\n", 1},
    WriteCase{"EmptyKeyRemovesBlankLineAfterHeader", "[s]\n\nk=1\n", "s", "", nullptr, "[s]\nk=1\n", 1},
    WriteCase{"EmptyKeyOnAbsentSectionAppendsHeader", "", "s", "", nullptr, "[s]\n", 0},
    WriteCase{"LongLineRewrittenAsTwoLines", "[s]\n" + kLong + "\n", "s", "z", "1",
              "[s]\nk=" + std::string(2045, 'x') + "\n" + kLongRest + "\nz=1\n", 1},
    WriteCase{"NullSectionDoesNothing", "[s]\n", nullptr, "k", "v", "[s]\n", 0}),
    [](const ::testing::TestParamInfo<WriteCase> &info) { return std::string(info.param.name); });

// After a rewrite has trimmed the lines, quoted and tab-indented entries must still read as the
// same values, and the added key must read back as well.
TEST_F(ProfileFile, RewrittenLinesReadAsBefore)
{
    create("[s]\n  k1 = 'v1'  \r\n\tk2=v2\r\n");
    ASSERT_EQ(MyIniTestAccess::write("s", "k3", "v3", path.c_str()), 1);
    char out[64];
    for (auto [key, value] : {std::pair{"k1", "v1"}, std::pair{"k2", "v2"}, std::pair{"k3", "v3"}}) {
        MyIniTestAccess::read("s", key, nullptr, out, sizeof(out), path.c_str());
        EXPECT_STREQ(out, value) << key;
    }
}

// A null path or a null buffer makes read return 0 and leaves out untouched; a null path makes
// write return 0.
TEST_F(ProfileFile, NullFileOrBufferDoesNothing)
{
    char out[8] = "x";
    EXPECT_EQ(MyIniTestAccess::read("s", "k", "d", out, sizeof(out), nullptr), 0u);
    EXPECT_STREQ(out, "x");
    EXPECT_EQ(MyIniTestAccess::read("s", "k", "d", nullptr, sizeof(out), path.c_str()), 0u);
    EXPECT_EQ(MyIniTestAccess::write("s", "k", "v", nullptr), 0);
}

// Whatever the file was, its replacement is the writer's own and owner-only: a file
// another user was given, or opened to others, is not kept so.
TEST_F(ProfileFile, RewriteIsOwnerOnlyAndTheWritersOwn)
{
    create("[s]\nk=1\n");
    // The file is first made readable by others, so the test shows that this mode is not carried
    // over.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    // Only root can give the file to another owner; otherwise the test checks ownership against
    // the writer alone.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(path.c_str(), 4321, 4322), 0);
    }

    ASSERT_EQ(MyIniTestAccess::write("s", "k", "2", path.c_str()), 1);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask keeps the set-id and sticky bits too, so 0600 excludes them as well.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_gid, ::getegid());
    EXPECT_EQ(readFile(path), "[s]\nk=2\n");
}

// A file that write creates from nothing also gets mode 0600.
TEST_F(ProfileFile, CreatedFileIsOwnerOnly)
{
    ASSERT_EQ(MyIniTestAccess::write("s", "k", "v", path.c_str()), 1);
    EXPECT_EQ(modeOf(path), 0600u);
}

TEST_F(ProfileFile, RewriteLeavesNoTemporaryFileBehind)
{
    create("[s]\nk=1\n");
    ASSERT_EQ(MyIniTestAccess::write("s", "k", "2", path.c_str()), 1);
    // The listing includes hidden entries, so a dot-named temporary file would also fail the test.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"profile"});
}

struct TokenCase
{
    const char *input;
    size_t toklen;
    const char *token;
    // rest is the position in input where parsing resumes after the token.
    const char *rest;   // null: the end of the input
};

// As the cases show, stptok copies at most toklen - 1 characters: "abcd=e" with toklen 3 gives
// "ab", and rest starts at "cd=e" with nothing skipped. After the token, every consecutive break
// character is skipped, so "key==value" resumes at "value". Input with no break character returns
// null, and empty or null input returns null without touching tok.
TEST(ProfileStrings, StptokSplitsAtBreakCharacters)
{
    const TokenCase cases[] = {
        {"key=value", 64, "key", "value"},
        {"key==value", 64, "key", "value"},
        {"=value", 64, "", "value"},
        {"key", 64, "key", nullptr},
        {"abcd=e", 3, "ab", "cd=e"},
    };
    for (const TokenCase &c : cases) {
        char tok[64] = "old";
        const char *rest = MyIniTestAccess::stptok(c.input, tok, c.toklen, "=");
        EXPECT_STREQ(tok, c.token) << c.input;
        EXPECT_STREQ(rest, c.rest) << c.input;
    }
    char tok[8] = "old";
    EXPECT_EQ(MyIniTestAccess::stptok("", tok, sizeof(tok), "="), nullptr);
    EXPECT_EQ(MyIniTestAccess::stptok(nullptr, tok, sizeof(tok), "="), nullptr);
    EXPECT_STREQ(tok, "old");
}

// Each helper strips and returns 1 only when the first and last characters form a pair; otherwise
// it returns 0 and leaves the text unchanged. A lone quote fails because one character cannot be
// both ends.
TEST(ProfileStrings, EnclosingPairsRemovedOnlyWhenComplete)
{
    const struct { const char *input; int (*strip)(char *); int result; const char *output; } cases[] = {
        {"[a b]", MyIniTestAccess::rmbrackets, 1, "a b"},
        {"[]", MyIniTestAccess::rmbrackets, 1, ""},
        {"[", MyIniTestAccess::rmbrackets, 0, "["},
        {"[a", MyIniTestAccess::rmbrackets, 0, "[a"},
        {"a]", MyIniTestAccess::rmbrackets, 0, "a]"},
        {"'a'", MyIniTestAccess::rmquotes, 1, "a"},
        {"\"a\"", MyIniTestAccess::rmquotes, 1, "a"},
        {"'a\"", MyIniTestAccess::rmquotes, 0, "'a\""},
        {"\"", MyIniTestAccess::rmquotes, 0, "\""},
    };
    for (const auto &c : cases) {
        char buffer[16];
        // Every input fits the 16-byte buffer, which the helpers change in place.
        std::strcpy(buffer, c.input);
        EXPECT_EQ(c.strip(buffer), c.result) << c.input;
        EXPECT_STREQ(buffer, c.output) << c.input;
    }
}

} // namespace
