// Tests of the file and string utilities, run under Wine
// against real files and directories in the prefix's temporary folder.
//
// Every function family has a table of cases; each row is checked under a
// SCOPED_TRACE naming it.

#include "kt_util.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <string>

namespace {

using kt_test::TempDir;

// Destination buffers are pre-filled with this byte, so a test can see
// exactly which bytes a call wrote.
constexpr char kFill = 'X';
// Capacity of both buffer types below, in chars for Buffer and in wchar_t units for WBuffer. A
// size passed by a row has to stay at or below 32; with 32 itself, as in the "path" rows,
// untouched_from(32) has nothing left to look at and is trivially true.
constexpr size_t kBuf = 32;

// Destination with a known fill and no terminator of its own. Since the default content holds no
// NUL, a string comparison on it makes sense only after a call that was expected to terminate the
// text; for calls that must write nothing the tests use untouched_from(0) instead.
struct Buffer {
    char b[kBuf];
    Buffer() { std::memset(b, kFill, sizeof b); }
    // Copies exactly init.size() bytes, embedded NULs included, and adds no terminator. The
    // strlcat row "abcd" with size 4 depends on that: no NUL may appear among its first four
    // bytes. There is no bounds check, so init must not exceed kBuf bytes.
    explicit Buffer(const std::string &init) : Buffer() { std::memcpy(b, init.data(), init.size()); }
    // bytes [from, kBuf) are all still kFill
    bool untouched_from(size_t from) const
    {
        // A from of kBuf or more skips the loop and gives true, so a passing result then says
        // nothing about the bytes.
        for (size_t i = from; i < kBuf; i++)
            if (b[i] != kFill)
                return false;
        return true;
    }
};

// The null format pointer has to reach kt_snprintf at run time: a literal
// null would be flagged by the format checker at compile time.
const char *null_format()
{
    // The pointer itself is volatile, not the characters it would point to, so the compiler must
    // load it at run time and cannot fold the null into the call.
    static const char *volatile p = nullptr;
    return p;
}

// Turns variadic arguments into the va_list that kt_vsnprintf takes, so both formatting functions
// can be run on the same rows. The result is held in r because va_end has to run before the
// function returns.
unsigned int call_vsnprintf(char *buf, unsigned int size, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    unsigned int r = kt_vsnprintf(buf, size, format, ap);
    va_end(ap);
    return r;
}

// ------------------------------------------------------------------ strnlen

TEST(KtStrnlen, Table)
{
    // The result is the smaller of the string length and max, and a null string counts as 0. The
    // all-ones row guards against pointer arithmetic with the bound: an implementation computing s
    // + max could wrap around, while counting up to the NUL gives 6.
    struct Row {
        const char *name;
        const char *s;
        unsigned int max;
        unsigned int expected;
    } rows[] = {
        {"null", nullptr, 5, 0},
        {"max 0", "abc", 0, 0},
        {"max below length", "abc", 2, 2},
        {"max equals length", "abc", 3, 3},
        {"max above length", "abc", 10, 3},
        {"empty", "", 5, 0},
        {"stops at first NUL", "ab\0cd", 5, 2},
        {"max all ones", "abcdef", 0xFFFFFFFFu, 6},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(kt_strnlen(r.s, r.max), r.expected);
    }
}

// ------------------------------------------------------------------ strlcpy

TEST(KtStrlcpy, Table)
{
    // The expected value is the number of characters copied, not the full source length that the
    // BSD function of this name returns: "abcdef" into 4 bytes gives 3. Size 0 is the exception,
    // where the whole source is counted and the result is 6. A cut therefore can't be seen in the
    // result: "abcd" and "abc" into 4 bytes both give 3.
    struct Row {
        const char *name;
        const char *src;
        unsigned int size;
        unsigned int expected;
        bool writes;          // false: destination left as it was
        const char *text;     // destination text when writes
    } rows[] = {
        {"six chars into 4 bytes", "abcdef", 4, 3, true, "abc"},
        {"size 0 counts all, writes nothing", "abcdef", 0, 6, false, nullptr},
        {"null source", nullptr, 4, 0, false, nullptr},
        {"exact fit", "abc", 4, 3, true, "abc"},
        {"short into large", "abc", 10, 3, true, "abc"},
        {"empty source", "", 4, 0, true, ""},
        {"size 1 gives empty", "abc", 1, 0, true, ""},
        {"one byte too long", "abcd", 4, 3, true, "abc"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Buffer d;
        EXPECT_EQ(kt_strlcpy(d.b, r.src, r.size), r.expected);
        if (r.writes) {
            EXPECT_STREQ(d.b, r.text);
            // nothing after the terminator is written
            EXPECT_TRUE(d.untouched_from(std::strlen(r.text) + 1));
        } else {
            EXPECT_TRUE(d.untouched_from(0));
        }
    }
}

// A null destination is counted under the same cap as a real one: size 4 leaves room for 3
// characters, size 0 lifts the cap and gives 6. A null source gives 0 here too.
TEST(KtStrlcpy, NullDestinationOnlyMeasures)
{
    EXPECT_EQ(kt_strlcpy(nullptr, "abcdef", 4), 3u);
    EXPECT_EQ(kt_strlcpy(nullptr, "abcdef", 0), 6u);
    EXPECT_EQ(kt_strlcpy(nullptr, nullptr, 4), 0u);
}

// Guards the rule that the copy result excludes the terminator and stops at size - 1. If it
// returned the full source length, pos would run past the buffer and the next sizeof buf - pos
// would wrap to a huge room.
TEST(KtStrlcpy, AppendingAtResultStaysOnTerminator)
{
    // The logger's pattern: pos += kt_strlcpy(buf + pos, ..., size - pos).
    char buf[8];
    unsigned int pos = 0;
    const char *parts[] = {"abc", "def", "ghi", "jkl"};
    for (const char *p : parts) {
        // Room and result go 8 and 3, 5 and 3, 2 and 1, 1 and 0, so pos ends at 7 on the
        // terminator. The room never reaches 0, which matters because size 0 would return the
        // whole length of the part and push pos out of the buffer.
        pos += kt_strlcpy(buf + pos, p, sizeof buf - pos);
        // Fatal on purpose: the next line indexes buf with pos, and the next round subtracts it
        // from the buffer size.
        ASSERT_LE(pos, sizeof buf - 1);
        EXPECT_EQ(buf[pos], '\0');
    }
    EXPECT_STREQ(buf, "abcdefg");
    EXPECT_EQ(pos, 7u);
}

// ------------------------------------------------------------------ strlcat

TEST(KtStrlcat, Table)
{
    // A result below size means the text fitted; size or more means it was cut or the call was
    // refused. "abc" plus "defgh" gives 3 + 5 = 8 for size 8, so one character was lost. The
    // source is counted no further than size, so "ab" plus ten digits with size 4 gives 2 + 4 = 6
    // and not 12. A missing terminator or a null source returns size itself.
    struct Row {
        const char *name;
        std::string initial;  // bytes placed at the start of the buffer
        const char *src;
        unsigned int size;
        unsigned int expected;
        bool writes;
        const char *text;     // destination text when writes
    } rows[] = {
        {"five onto three in 8 bytes", std::string("abc\0", 4), "defgh", 8, 8, true, "abcdefg"},
        {"no terminator inside size", "abcd", "x", 4, 4, false, nullptr},
        {"fits", std::string("abc\0", 4), "de", 8, 5, true, "abcde"},
        {"exact fit", std::string("abc\0", 4), "defg", 8, 7, true, "abcdefg"},
        {"onto empty", std::string("\0", 1), "abc", 4, 3, true, "abc"},
        {"empty source", std::string("abc\0", 4), "", 4, 3, true, "abc"},
        {"full buffer, no room", std::string("abc\0", 4), "d", 4, 4, true, "abc"},
        {"source counted up to size only", std::string("ab\0", 3), "0123456789", 4, 6, true, "ab0"},
        {"null source", std::string("abc\0", 4), nullptr, 8, 8, false, nullptr},
        {"size 0", std::string("abc\0", 4), "de", 0, 0, false, nullptr},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Buffer d(r.initial);
        // The buffer already holds the initial text, so the fill byte alone can't show that
        // nothing changed. The snapshot lets the refused rows compare all 32 bytes.
        Buffer before = d;
        EXPECT_EQ(kt_strlcat(d.b, r.src, r.size), r.expected);
        if (r.writes) {
            EXPECT_STREQ(d.b, r.text);
            // Bytes placed by the constructor differ from the fill even where the call never
            // wrote, so the check begins after the longer of the result with its terminator and
            // the initial content.
            size_t end = std::max(std::strlen(r.text) + 1, r.initial.size());
            EXPECT_TRUE(d.untouched_from(end));
        } else {
            EXPECT_EQ(std::memcmp(d.b, before.b, kBuf), 0);
        }
    }
}

// With no destination the result is size whatever the source is, the same value a missing
// terminator gives, so a caller testing for result >= size treats it as a failed append.
TEST(KtStrlcat, NullDestinationReturnsSize)
{
    EXPECT_EQ(kt_strlcat(nullptr, "abc", 8), 8u);
    EXPECT_EQ(kt_strlcat(nullptr, nullptr, 5), 5u);
}

// ------------------------------------------------------------------ snprintf

TEST(KtSnprintf, TableOfStrings)
{
    // The result equals size when the text was cut, unlike C99 snprintf, which returns the length
    // it would have needed. "abc" into 4 bytes gives 3 and fits with its terminator; "abcd" gives
    // 4 and leaves "abc". The six-character row also gives 4, so the result can't be used to size
    // a larger buffer.
    struct Row {
        const char *name;
        unsigned int size;
        const char *arg;
        unsigned int expected;
        const char *text;
    } rows[] = {
        {"two chars into 4", 4, "ab", 2, "ab"},
        {"three chars into 4", 4, "abc", 3, "abc"},
        {"exactly four chars into 4", 4, "abcd", 4, "abc"},
        {"six chars into 4", 4, "abcdef", 4, "abc"},
        {"empty", 4, "", 0, ""},
        {"size 1", 1, "abc", 1, ""},
        {"size 1, empty text", 1, "", 0, ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        {
            Buffer d;
            EXPECT_EQ(kt_snprintf(d.b, r.size, "%s", r.arg), r.expected);
            EXPECT_STREQ(d.b, r.text);
            // Looser than the strlcpy check: bytes between the terminator and size may have been
            // changed by the formatter, and only those from size onwards must keep the fill.
            EXPECT_TRUE(d.untouched_from(r.size));
        }
        {
            // The second run gets its own fresh buffer, so nothing written by kt_snprintf can make
            // a faulty kt_vsnprintf look right.
            SCOPED_TRACE("kt_vsnprintf");
            Buffer d;
            EXPECT_EQ(call_vsnprintf(d.b, r.size, "%s", r.arg), r.expected);
            EXPECT_STREQ(d.b, r.text);
            EXPECT_TRUE(d.untouched_from(r.size));
        }
    }
}

TEST(KtSnprintf, Formats)
{
    Buffer d;
    EXPECT_EQ(kt_snprintf(d.b, 16, "%d-%s-%c", 42, "xy", 'z'), 7u);
    EXPECT_STREQ(d.b, "42-xy-z");

    Buffer h;
    // Eight hex digits, a bar, 5 padded on the right to three columns and another bar make 8 + 1 +
    // 3 + 1 = 13 characters, which fit in 16.
    EXPECT_EQ(kt_snprintf(h.b, 16, "%08X|%-3d|", 0xBEEFu, 5), 13u);
    EXPECT_STREQ(h.b, "0000BEEF|5  |");

    Buffer cut;
    // Seven digits into 5 bytes keep four and the terminator. The result is 5, the size, and not
    // 7.
    EXPECT_EQ(kt_snprintf(cut.b, 5, "%d", 1234567), 5u);
    EXPECT_STREQ(cut.b, "1234");
}

// Refused calls return the size they were given (0, 8 or 6), the same value as a cut, so a caller
// can't tell a null argument from a full buffer. One buffer serves all the calls because none of
// them may change it.
TEST(KtSnprintf, RefusedArgumentsWriteNothing)
{
    Buffer d;
    EXPECT_EQ(kt_snprintf(d.b, 0, "%s", "abc"), 0u);
    EXPECT_TRUE(d.untouched_from(0));
    EXPECT_EQ(kt_snprintf(nullptr, 8, "%s", "abc"), 8u);
    EXPECT_EQ(kt_snprintf(d.b, 8, null_format()), 8u);
    EXPECT_TRUE(d.untouched_from(0));
    EXPECT_EQ(call_vsnprintf(d.b, 0, "%s", "abc"), 0u);
    EXPECT_EQ(call_vsnprintf(nullptr, 6, "%s", "abc"), 6u);
    EXPECT_EQ(call_vsnprintf(d.b, 6, null_format()), 6u);
    EXPECT_TRUE(d.untouched_from(0));
}

TEST(KtSnprintf, AppendingAtResultDetectsCut)
{
    // The logger's pattern: advance by the result; a result equal to the
    // room left means the record is full.
    char buf[10];
    unsigned int pos = 0;
    pos += kt_snprintf(buf + pos, sizeof buf - pos, "[%d]", 1);
    EXPECT_EQ(pos, 3u);
    // After "[1]" the room is 7 and "[abcdef]" needs 8 characters plus a terminator. Six are kept,
    // the call returns 7 and pos becomes 10, one past the end of the buffer and not on the
    // terminator at index 9. A further append would then get size 0, which returns 0 and writes
    // nothing.
    pos += kt_snprintf(buf + pos, sizeof buf - pos, "[%s]", "abcdef");
    EXPECT_EQ(pos, sizeof buf);
    EXPECT_STREQ(buf, "[1][abcde");
}

// ------------------------------------------------------------------ replace_char

TEST(KtStrReplaceChar, Table)
{
    // Replacement stops at the first NUL or after size bytes, whichever comes first. In "a/b/c"
    // with size 3 the slash at index 1 is changed and the one at index 3 is out of reach. Strings
    // with explicit lengths carry the bytes behind a NUL, so the rows can show that these stay as
    // they were.
    struct Row {
        const char *name;
        std::string bytes;  // buffer content, may hold bytes after a NUL
        unsigned int size;
        char from, to;
        std::string expected;  // whole buffer content afterwards
    } rows[] = {
        {"all occurrences", "a/b/c", 16, '/', '\\', "a\\b\\c"},
        {"bounded by size", "a/b/c", 3, '/', '\\', "a\\b/c"},
        {"size 0", "a/b/c", 0, '/', '\\', "a/b/c"},
        {"no match", "abc", 16, '/', '\\', "abc"},
        {"from NUL never matches", std::string("ab\0c", 4), 16, '\0', 'x', std::string("ab\0c", 4)},
        {"to NUL cuts the text", "ab:cd", 16, ':', '\0', std::string("ab\0cd", 5)},
        {"stops at the terminator", std::string("a/\0/b", 5), 16, '/', '-', std::string("a-\0/b", 5)},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // The terminator is added here because the Buffer constructor copies the bytes without
        // one, and a size of 16 would otherwise let the scan run on into the fill.
        Buffer d(r.bytes + std::string(1, '\0'));
        kt_str_replace_char(d.b, r.size, r.from, r.to);
        // Compared by length and not as a C string, so the content behind an embedded NUL is
        // checked too: "ab:cd" with the colon turned into NUL must still hold "cd" after it.
        EXPECT_EQ(std::string(d.b, r.expected.size()), r.expected);
        EXPECT_EQ(d.b[r.expected.size()], '\0');
        EXPECT_TRUE(d.untouched_from(r.bytes.size() + 1));
    }
    kt_str_replace_char(nullptr, 16, 'a', 'b');  // no crash
}

// ------------------------------------------------------------------ nonempty

TEST(KtStrNonempty, Table)
{
    // True is -1 here, not 1. Callers may test the result for nonzero but must not compare it with
    // 1.
    struct Row {
        const char *name;
        const char *s;
        int expected;
    } rows[] = {
        {"null", nullptr, 0},
        {"empty", "", 0},
        {"one char", "a", -1},
        {"space", " ", -1},
        {"longer", "hello", -1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(kt_str_nonempty(r.s), r.expected);
    }
}

// ------------------------------------------------------------------ conversions

struct WBuffer {
    wchar_t b[kBuf];
    WBuffer()
    {
        // Filled unit by unit, since memset sets bytes and could not store L'#' in a two-byte
        // wchar_t.
        for (wchar_t &c : b)
            c = L'#';
    }
    bool untouched_from(size_t from) const
    {
        for (size_t i = from; i < kBuf; i++)
            if (b[i] != L'#')
                return false;
        return true;
    }
    // a terminator within the first n units
    bool terminated_within(size_t n) const
    {
        // The extra kBuf bound keeps the scan inside the array when n is larger than the buffer.
        for (size_t i = 0; i < n && i < kBuf; i++)
            if (b[i] == L'\0')
                return true;
        return false;
    }
};

// Counterpart of WBuffer::terminated_within for char arrays. It gets a bare pointer and can't
// limit n itself, so the caller must pass no more than the size of the array.
bool terminated_within(const char *b, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (b[i] == '\0')
            return true;
    return false;
}

TEST(KtStrToWide, Table)
{
    // The count is in wide units and includes the terminator: "abc" needs 4, and with 3 the result
    // is "ab". A cut still returns the destination pointer, so the caller learns of lost text only
    // by looking at the content.
    struct Row {
        const char *name;
        const char *s;
        unsigned int wcount;
        const wchar_t *expected;  // the part that fitted
    } rows[] = {
        {"fits", "abc", 8, L"abc"},
        {"exact fit", "abc", 4, L"abc"},
        {"one unit short: part that fitted", "abc", 3, L"ab"},
        {"much too small", "abcdefghij", 4, L"abc"},
        {"one unit for text", "abc", 1, L""},
        {"empty text", "", 1, L""},
        {"path", "C:\\dir\\file.txt", 32, L"C:\\dir\\file.txt"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        WBuffer w;
        EXPECT_EQ(kt_str_to_wide(w.b, r.s, r.wcount), w.b);
        EXPECT_TRUE(w.terminated_within(r.wcount));
        EXPECT_STREQ(w.b, r.expected);
        EXPECT_TRUE(w.untouched_from(r.wcount));
    }
}

TEST(KtStrToWide, FailedConversionClearsPreviousContent)
{
    // A buffer that held a longer string before: after a failed conversion
    // nothing of the old content may show through.
    wchar_t w[8];
    ASSERT_EQ(kt_str_to_wide(w, "0123456", 8), w);
    EXPECT_STREQ(w, L"0123456");
    // Twelve characters don't fit in five units, so four are kept and the terminator goes into
    // unit 4. Units 5 to 7 still hold '5', '6' and NUL from the first call, which shows both that
    // the visible text is replaced and that the write stops at the given count.
    EXPECT_EQ(kt_str_to_wide(w, "abcdefghijkl", 5), w);
    EXPECT_STREQ(w, L"abcd");
    EXPECT_EQ(w[4], L'\0');  // terminated in the last unit
    EXPECT_EQ(w[5], L'5');   // nothing written beyond wcount
}

// A null result means refusal, and the buffer is then left without any terminator, so the caller
// must not read it as a string. Size 0 belongs here because there is no room even for the NUL,
// while size 1 succeeds with an empty string.
TEST(KtStrToWide, RefusedArguments)
{
    WBuffer w;
    EXPECT_EQ(kt_str_to_wide(nullptr, "abc", 8), nullptr);
    EXPECT_EQ(kt_str_to_wide(w.b, nullptr, 8), nullptr);
    EXPECT_TRUE(w.untouched_from(0));
    EXPECT_EQ(kt_str_to_wide(w.b, "abc", 0), nullptr);
    EXPECT_TRUE(w.untouched_from(0));
}

// Mirror of the wide table with the size now in bytes. The rows are plain ASCII, where one unit
// becomes one byte, so the cut points match: size 3 leaves "ab" and its terminator.
TEST(KtWideToStr, Table)
{
    struct Row {
        const char *name;
        const wchar_t *ws;
        unsigned int size;
        const char *expected;
    } rows[] = {
        {"fits", L"abc", 8, "abc"},
        {"exact fit", L"abc", 4, "abc"},
        {"one byte short: part that fitted", L"abc", 3, "ab"},
        {"much too small", L"abcdefghij", 4, "abc"},
        {"one byte for text", L"abc", 1, ""},
        {"empty text", L"", 1, ""},
        {"path", L"C:\\dir\\file.txt", 32, "C:\\dir\\file.txt"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Buffer d;
        EXPECT_EQ(kt_wide_to_str(d.b, r.ws, r.size), d.b);
        EXPECT_TRUE(terminated_within(d.b, r.size));
        EXPECT_STREQ(d.b, r.expected);
        EXPECT_TRUE(d.untouched_from(r.size));
    }
}

TEST(KtWideToStr, FailedConversionClearsPreviousContent)
{
    char b[8];
    ASSERT_EQ(kt_wide_to_str(b, L"0123456", 8), b);
    EXPECT_STREQ(b, "0123456");
    EXPECT_EQ(kt_wide_to_str(b, L"abcdefghijkl", 5), b);
    EXPECT_STREQ(b, "abcd");
    EXPECT_EQ(b[4], '\0');
    EXPECT_EQ(b[5], '5');
}

TEST(KtWideToStr, RefusedArguments)
{
    Buffer d;
    EXPECT_EQ(kt_wide_to_str(nullptr, L"abc", 8), nullptr);
    EXPECT_EQ(kt_wide_to_str(d.b, nullptr, 8), nullptr);
    EXPECT_TRUE(d.untouched_from(0));
    EXPECT_EQ(kt_wide_to_str(d.b, L"abc", 0), nullptr);
    EXPECT_TRUE(d.untouched_from(0));
}

// Non-ASCII text through the ANSI code page.  The rows are those of code
// page 1252, Wine's default for an English locale; on another ACP the test
// is skipped rather than guessed.
TEST(KtConversions, AnsiCodePage1252)
{
    if (GetACP() != 1252)
        GTEST_SKIP() << "ANSI code page is " << GetACP() << ", rows are for 1252";
    CPINFO info;
    ASSERT_TRUE(GetCPInfo(CP_ACP, &info));
    // The replacement is read from the system and not assumed. DefaultChar has two bytes, and for
    // a single-byte code page like 1252 the first is the whole character.
    const char replacement = static_cast<char>(info.DefaultChar[0]);

    // These rows must survive the trip in both directions. The euro sign is the telling one: byte
    // 0x80 maps to U+20AC, so code that merely widened each byte would pass for 0xE9 and U+00E9
    // but fail here.
    struct Row {
        const char *name;
        std::string narrow;   // in code page 1252
        std::wstring wide;
    } both_ways[] = {
        {"cafe with e acute", "caf\xE9", L"caf\u00E9"},
        {"euro sign", "\x80", L"\u20AC"},
        {"u umlaut and sharp s", "\xFC\xDF", L"\u00FC\u00DF"},
        {"mixed", "na\xEFve \x80 5", L"na\u00EFve \u20AC 5"},
    };
    for (const Row &r : both_ways) {
        SCOPED_TRACE(r.name);
        wchar_t w[kBuf];
        // Fatal because w is the input of the conversion back.
        ASSERT_EQ(kt_str_to_wide(w, r.narrow.c_str(), kBuf), w);
        EXPECT_EQ(std::wstring(w), r.wide);
        char n[kBuf];
        ASSERT_EQ(kt_wide_to_str(n, w, kBuf), n);
        EXPECT_EQ(std::string(n), r.narrow);
    }

    // Characters 1252 cannot represent (and has no best fit for) come out as
    // the code page's default character.
    struct Lossy {
        const char *name;
        std::wstring wide;
        std::string narrow;
    } lossy[] = {
        {"CJK ideograph", L"\u4E2D", std::string(1, replacement)},
        {"inside ASCII", L"a\u4E2Db", std::string("a") + replacement + "b"},
        {"surrogate pair", L"x\U0001F600y", std::string("x") + replacement + "y"},
    };
    // Tested from wide to narrow only: once a character has become the default character, the
    // original can't be recovered.
    for (const Lossy &r : lossy) {
        SCOPED_TRACE(r.name);
        char n[kBuf];
        ASSERT_EQ(kt_wide_to_str(n, r.wide.c_str(), kBuf), n);
        // a surrogate pair may come out as one or two default characters
        std::string got(n);
        // The row is picked out by its name, so renaming it in the table would silently bring back
        // the strict comparison. The emoji is a single character but two UTF-16 units on Windows,
        // which is why two replacements are accepted.
        if (std::string(r.name) == "surrogate pair") {
            EXPECT_TRUE(got == r.narrow ||
                        got == std::string("x") + replacement + replacement + "y")
                << got;
        } else {
            EXPECT_EQ(got, r.narrow);
        }
    }

    // too small for the non-ASCII text: still terminated, part that fitted
    char small[3];
    // Four characters into 3 bytes: two fit in front of the terminator, so the cut falls before
    // the accented letter. The wide case below cuts five characters at 4 units, just before it as
    // well.
    EXPECT_EQ(kt_wide_to_str(small, L"caf\u00E9", sizeof small), small);
    EXPECT_STREQ(small, "ca");
    wchar_t wsmall[4];
    EXPECT_EQ(kt_str_to_wide(wsmall, "caf\xE9!", 4), wsmall);
    EXPECT_STREQ(wsmall, L"caf");
}

TEST(KtConversions, CutAnywhereStaysTerminated)
{
    // Mixed ASCII, non-ASCII and unrepresentable text cut at every size: the
    // output is a terminated string within the buffer, nothing beyond it is
    // written.
    for (unsigned int size = 1; size < 12; size++) {
        // The sizes run from 1 to 11 and both texts have 14 characters, so each round is a cut.
        // Small sizes end inside "ab", the middle ones next to the accented or unrepresentable
        // character, and the larger ones in the ASCII tail.
        SCOPED_TRACE(size);
        Buffer d;
        EXPECT_EQ(kt_wide_to_str(d.b, L"ab\u00E9\u4E2Dcdefghijkl", size), d.b);
        EXPECT_TRUE(terminated_within(d.b, size));
        EXPECT_LE(std::strlen(d.b), size - 1);
        EXPECT_TRUE(d.untouched_from(size));
        WBuffer w;
        // The literal is split after \x80 because a hex escape takes as many hex digits as follow,
        // and the next letters, c to f, are hex digits.
        EXPECT_EQ(kt_str_to_wide(w.b, "ab\xE9\x80""cdefghijkl", size), w.b);
        EXPECT_TRUE(w.terminated_within(size));
        EXPECT_TRUE(w.untouched_from(size));
    }
}

// ------------------------------------------------------------------ sleep

TEST(KtSleepMs, Table)
{
    // Zero and negative times must return -1 at once. If -5 were passed to an unsigned millisecond
    // count it would become 4294967291, a sleep of about 49 days, and the upper bound of 100 ms is
    // there to catch that. The lower bound of 40 for a 50 ms sleep allows for coarse timers.
    struct Row {
        const char *name;
        int ms;
        int expected;
        long min_elapsed_ms;   // lower bound of the time taken
        long max_elapsed_ms;   // upper bound (generous, Wine is slow)
    } rows[] = {
        {"zero", 0, -1, 0, 100},
        {"negative", -5, -1, 0, 100},
        {"most negative", INT_MIN, -1, 0, 100},
        {"one", 1, 0, 0, 1000},
        {"fifty", 50, 0, 40, 2000},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // The steady clock can't jump when the system time is adjusted, which could otherwise make
        // the elapsed time negative or far too long.
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(kt_sleep_ms(r.ms), r.expected);
        long elapsed = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - t0)
                                             .count());
        EXPECT_GE(elapsed, r.min_elapsed_ms);
        EXPECT_LE(elapsed, r.max_elapsed_ms);
    }
}

// ------------------------------------------------------------------ files

// The configuration reader's open: read-only, binary, read permission.
constexpr int kReadFlags = 0x8000;
// The runtime looks at a permission mode only when an open creates a file, so together with
// kReadFlags, which lack _O_CREAT, it has no effect.
constexpr int kReadMode = 0x100;

TEST(KtFileOpen, FlagsArePassedThrough)
{
    // Ties the literal numbers to the runtime's named flags at compile time, so a header with
    // different values stops the build and doesn't quietly change what the tests open.
    static_assert(kReadFlags == (_O_RDONLY | _O_BINARY), "read-only, binary");
    static_assert(kReadMode == _S_IREAD, "read permission");
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string crlf = dir.file("crlf.txt");
    ASSERT_TRUE(kt_test::write_file(crlf, "a\r\nb\r\n"));

    struct Row {
        const char *name;
        int flags;
        std::string expected;
    } rows[] = {
        {"binary keeps CR LF", kReadFlags, "a\r\nb\r\n"},
        {"text mode translates", _O_RDONLY | _O_TEXT, "a\nb\n"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        int fd = kt_file_open(crlf.c_str(), r.flags, kReadMode);
        ASSERT_GE(fd, 0);
        char buf[64];
        int n = kt_file_read(fd, buf, sizeof buf);
        ASSERT_GE(n, 0);
        // The read reports a byte count and adds no terminator, so the string is built from n. The
        // file has 6 bytes; binary mode delivers all 6, while text mode drops each CR and delivers
        // 4.
        EXPECT_EQ(std::string(buf, n), r.expected);
        EXPECT_EQ(kt_file_read(fd, buf, sizeof buf), 0);  // end of file
        kt_file_close(fd);
    }
}

TEST(KtFileOpen, Table)
{
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string existing = dir.file("config.xml");
    ASSERT_TRUE(kt_test::write_file(existing, "<x/>"));
    ASSERT_EQ(CreateDirectoryA(dir.file("sub").c_str(), nullptr), TRUE);
    const std::string missing = dir.file("missing.xml");
    const std::string sub = dir.file("sub");

    // Raw pointers, so that a row can hold null. They point into the named strings above, which
    // must outlive the loop; the result of dir.file(...).c_str() placed straight in a row would
    // dangle.
    struct Row {
        const char *name;
        const char *path;
        int flags;
        bool opens;
    } rows[] = {
        {"existing file", existing.c_str(), kReadFlags, true},
        {"missing file", missing.c_str(), kReadFlags, false},
        {"directory", sub.c_str(), kReadFlags, false},
        {"null path", nullptr, kReadFlags, false},
        {"empty path", "", kReadFlags, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        int fd = kt_file_open(r.path, r.flags, kReadMode);
        if (r.opens) {
            EXPECT_GE(fd, 0);
            if (fd >= 0)
                kt_file_close(fd);
        } else {
            EXPECT_EQ(fd, -1);
        }
    }
    EXPECT_FALSE(kt_test::file_exists(missing));  // read-only open creates nothing
}

TEST(KtFileOpen, CreateWithModeAndReadBack)
{
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());

    struct Row {
        const char *name;
        int mode;
        bool readonly;
    } rows[] = {
        {"read-write", _S_IREAD | _S_IWRITE, false},
        {"read-only mode makes a read-only file", _S_IREAD, true},
    };
    int i = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Each row needs a name of its own, because _O_EXCL refuses a file that already exists.
        const std::string path = dir.file("created" + std::to_string(i++) + ".bin");
        int fd = kt_file_open(path.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, r.mode);
        ASSERT_GE(fd, 0);
        // The write succeeds even for the read-only mode: the mode restricts later opens of the
        // new file, not the descriptor that created it.
        EXPECT_EQ(_write(fd, "hello\n", 6), 6);
        kt_file_close(fd);
        EXPECT_EQ(kt_test::read_file(path), "hello\n");
        DWORD attrs = GetFileAttributesA(path.c_str());
        // INVALID_FILE_ATTRIBUTES has all bits set, so without this check a failed query would
        // look like a read-only file in the next line.
        ASSERT_NE(attrs, INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ((attrs & FILE_ATTRIBUTE_READONLY) != 0, r.readonly);
        // _O_EXCL is passed through too: a second create fails
        EXPECT_EQ(kt_file_open(path.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY, r.mode), -1);
    }
}

TEST(KtFileRead, WholeFileInOneRead)
{
    // The configuration reader's sequence: exists, size, open, one read.
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    std::string content;
    for (int i = 0; i < 5000; i++)
        content += static_cast<char>('a' + i % 26);
    content += std::string("\0\r\n\x1a tail", 9);  // NUL, CR LF and ^Z survive binary mode
    const std::string path = dir.file("big.cfg");
    ASSERT_TRUE(kt_test::write_file(path, content));

    ASSERT_EQ(kt_file_exists(path.c_str()), 0);
    int size = kt_file_size(path.c_str());
    ASSERT_EQ(size, static_cast<int>(content.size()));
    int fd = kt_file_open(path.c_str(), kReadFlags, kReadMode);
    ASSERT_GE(fd, 0);
    // The buffer and the request are 16 bytes larger than the file, so a result of exactly 5009
    // shows that the read ends with the file and not because the requested count was reached.
    std::string buf(size + 16, '\0');
    EXPECT_EQ(kt_file_read(fd, &buf[0], size + 16), size);
    EXPECT_EQ(buf.substr(0, size), content);
    EXPECT_EQ(kt_file_read(fd, &buf[0], 1), 0);
    // A request for zero bytes also gives 0, so 0 means end of file only when the count asked for
    // was positive.
    EXPECT_EQ(kt_file_read(fd, &buf[0], 0), 0);
    kt_file_close(fd);
}

TEST(KtFileRead, ClosedDescriptor)
{
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string path = dir.file("f.txt");
    ASSERT_TRUE(kt_test::write_file(path, "abc"));
    int fd = kt_file_open(path.c_str(), kReadFlags, kReadMode);
    ASSERT_GE(fd, 0);
    kt_file_close(fd);
    char c;
    // Nothing may open a file between the close and this read. The runtime reuses descriptor
    // numbers, and fd could then name a different, valid file.
    EXPECT_EQ(kt_file_read(fd, &c, 1), -1);
    kt_file_close(fd);  // result dropped, no crash
}

TEST(KtFileExistsAndSize, Table)
{
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string five = dir.file("five.txt");
    const std::string empty = dir.file("empty.txt");
    const std::string sub = dir.file("sub");
    const std::string missing = dir.file("missing.txt");
    const std::string no_parent = dir.file("nodir\\file.txt");
    ASSERT_TRUE(kt_test::write_file(five, "12345"));
    ASSERT_TRUE(kt_test::write_file(empty, ""));
    ASSERT_EQ(CreateDirectoryA(sub.c_str(), nullptr), TRUE);

    // Existence is reported as 0 and absence as -1, so the result must not be used as a boolean.
    // Directories count as existing here, which is why kt_dir_exists is needed to tell them apart.
    // A missing file and an empty one both have size 0; the existence check has to come first to
    // separate them.
    struct Row {
        const char *name;
        const char *path;
        int exists;
        int size;  // -2: not checked (a directory's size is the runtime's)
    } rows[] = {
        {"five-byte file", five.c_str(), 0, 5},
        {"empty file", empty.c_str(), 0, 0},
        {"existing directory", sub.c_str(), 0, -2},
        {"temp root directory", dir.path().c_str(), 0, -2},
        {"missing file: size 0 like an empty file", missing.c_str(), -1, 0},
        {"missing parent", no_parent.c_str(), -1, 0},
        {"null", nullptr, -1, 0},
        {"empty path", "", -1, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(kt_file_exists(r.path), r.exists);
        if (r.size != -2) {
            EXPECT_EQ(kt_file_size(r.path), r.size);
        }
    }
}

TEST(KtFileDelete, Table)
{
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string file = dir.file("victim.txt");
    const std::string missing = dir.file("missing.txt");
    const std::string sub = dir.file("sub");
    const std::string readonly = dir.file("readonly.txt");
    ASSERT_TRUE(kt_test::write_file(file, "x"));
    ASSERT_TRUE(kt_test::write_file(readonly, "x"));
    ASSERT_TRUE(SetFileAttributesA(readonly.c_str(), FILE_ATTRIBUTE_READONLY));
    ASSERT_EQ(CreateDirectoryA(sub.c_str(), nullptr), TRUE);

    // The order of rows matters: the first deletes victim.txt and the second expects the same path
    // to fail because it is gone.
    struct Row {
        const char *name;
        const char *path;
        int expected;
        bool exists_after;
    } rows[] = {
        {"existing file", file.c_str(), 0, false},
        {"same file again", file.c_str(), -1, false},
        {"missing file", missing.c_str(), -1, false},
        {"directory is not deleted", sub.c_str(), -1, true},
        {"read-only file", readonly.c_str(), -1, true},
        {"null", nullptr, -1, false},
        {"empty path", "", -1, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(kt_file_delete(r.path), r.expected);
        // Null can't be turned into the std::string that file_exists takes, and the empty path
        // names nothing, so exists_after is not checked for those two rows.
        if (r.path && *r.path) {
            EXPECT_EQ(kt_test::file_exists(r.path), r.exists_after);
        }
    }
}

TEST(KtDirExists, Table)
{
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string sub = dir.file("sub");
    const std::string file = dir.file("plain.txt");
    ASSERT_EQ(CreateDirectoryA(sub.c_str(), nullptr), TRUE);
    ASSERT_TRUE(kt_test::write_file(file, "x"));
    const std::string sub_slash = sub + "\\";
    const std::string missing = dir.file("missing");

    // Same 0 and -1 convention as kt_file_exists, but stricter: a plain file gives -1, although it
    // exists.
    struct Row {
        const char *name;
        const char *path;
        int expected;
    } rows[] = {
        {"existing directory", sub.c_str(), 0},
        {"with trailing backslash", sub_slash.c_str(), 0},
        {"temp root", dir.path().c_str(), 0},
        {"plain file", file.c_str(), -1},
        {"missing", missing.c_str(), -1},
        {"null", nullptr, -1},
        {"empty", "", -1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(kt_dir_exists(r.path), r.expected);
    }
}

TEST(KtDirCreate, Table)
{
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string fresh = dir.file("fresh");
    const std::string file = dir.file("plain.txt");
    const std::string deep = dir.file("no\\such\\parent");
    ASSERT_TRUE(kt_test::write_file(file, "x"));

    // The rows run in order, and "already exists" depends on the directory made by the row before
    // it. An existing directory gives -1 just like a real failure, so a caller that accepts one
    // has to ask kt_dir_exists as well.
    struct Row {
        const char *name;
        const char *path;
        int expected;
        bool dir_after;
    } rows[] = {
        {"new directory", fresh.c_str(), 0, true},
        {"already exists", fresh.c_str(), -1, true},
        {"parent missing (one level only)", deep.c_str(), -1, false},
        {"a file of that name exists", file.c_str(), -1, false},
        {"null", nullptr, -1, false},
        {"empty", "", -1, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(kt_dir_create(r.path), r.expected);
        if (r.path && *r.path) {
            EXPECT_EQ(kt_dir_exists(r.path) == 0, r.dir_after);
        }
    }
    EXPECT_EQ(kt_dir_exists(dir.file("no").c_str()), -1);  // no parents made
    EXPECT_EQ(kt_test::read_file(file), "x");
}

// ------------------------------------------------------------------ move

TEST(KtFileMove, Table)
{
    // Each row runs in a fresh directory holding:
    //   src.txt "source"   dst.txt "old destination"   dir\ (with dir\inner.txt)
    struct Row {
        // An empty name stands for a null pointer, so the three null rows can share the table with
        // the others. Rows where the move fails expect both files with their old content, which
        // rules out deleting the destination before the move is known to work.
        const char *name;
        const char *from;  // names inside the directory; "" = null pointer
        const char *to;
        int expected;
        // contents afterwards; nullptr = must not exist
        const char *src_after;
        const char *dst_after;
        const char *new_after;  // new.txt
    } rows[] = {
        {"onto existing file replaces it", "src.txt", "dst.txt", 0, nullptr, "source", nullptr},
        {"onto a new name", "src.txt", "new.txt", 0, nullptr, "old destination", "source"},
        {"missing source keeps destination", "missing.txt", "dst.txt", -1, "source", "old destination", nullptr},
        {"destination a directory", "src.txt", "dir", -1, "source", "old destination", nullptr},
        {"destination's parent missing", "src.txt", "nodir\\dst.txt", -1, "source", "old destination", nullptr},
        {"null source deletes nothing", "", "dst.txt", -1, "source", "old destination", nullptr},
        {"null destination deletes nothing", "src.txt", "", -1, "source", "old destination", nullptr},
        {"both null", "", "", -1, "source", "old destination", nullptr},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Created inside the loop, so each row starts from the same files and, unlike in the
        // delete and create tables, no row depends on an earlier one.
        TempDir dir;
        ASSERT_FALSE(dir.path().empty());
        ASSERT_TRUE(kt_test::write_file(dir.file("src.txt"), "source"));
        ASSERT_TRUE(kt_test::write_file(dir.file("dst.txt"), "old destination"));
        ASSERT_EQ(CreateDirectoryA(dir.file("dir").c_str(), nullptr), TRUE);
        ASSERT_TRUE(kt_test::write_file(dir.file("dir\\inner.txt"), "inner"));

        const std::string from = dir.file(r.from);
        const std::string to = dir.file(r.to);
        // The pointer is chosen by the row's name and not by the built path, since dir.file("")
        // would still be a real, non-null string.
        EXPECT_EQ(kt_file_move(*r.from ? from.c_str() : nullptr, *r.to ? to.c_str() : nullptr), r.expected);

        struct Check {
            const char *file;
            const char *content;
        } checks[] = {{"src.txt", r.src_after}, {"dst.txt", r.dst_after}, {"new.txt", r.new_after}};
        for (const Check &c : checks) {
            SCOPED_TRACE(c.file);
            const std::string p = dir.file(c.file);
            if (c.content) {
                EXPECT_TRUE(kt_test::file_exists(p));
                EXPECT_EQ(kt_test::read_file(p), c.content);
            } else {
                EXPECT_FALSE(kt_test::file_exists(p));
            }
        }
        // the directory and its content are never touched
        EXPECT_EQ(kt_dir_exists(dir.file("dir").c_str()), 0);
        EXPECT_EQ(kt_test::read_file(dir.file("dir\\inner.txt")), "inner");
    }
}

TEST(KtFileMove, DestinationOpenElsewhereStaysIntact)
{
    // A destination that cannot be replaced (held open without delete
    // sharing) makes the move fail; the old content and the source survive.
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string src = dir.file("src.txt");
    const std::string dst = dir.file("dst.txt");
    ASSERT_TRUE(kt_test::write_file(src, "source"));
    ASSERT_TRUE(kt_test::write_file(dst, "old destination"));
    // The handle shares reading but not writing or deletion, and replacing the file needs the
    // latter. It must stay open across the move.
    HANDLE h = CreateFileA(dst.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(kt_file_move(src.c_str(), dst.c_str()), -1);
    CloseHandle(h);
    EXPECT_EQ(kt_test::read_file(dst), "old destination");
    EXPECT_EQ(kt_test::read_file(src), "source");
}

TEST(KtFileMove, OntoItselfKeepsTheFile)
{
    // With delete-then-move this lost the file; now it must survive whatever
    // the result.
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string f = dir.file("same.txt");
    ASSERT_TRUE(kt_test::write_file(f, "keep me"));
    (void)kt_file_move(f.c_str(), f.c_str());
    EXPECT_EQ(kt_test::read_file(f), "keep me");
}

TEST(KtFileMove, RotationChain)
{
    // The log file's rotation: log.4 -> log.5 ... log -> log.1, each move
    // replacing the older generation.
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string base = dir.file("app.log");
    for (int g = 0; g <= 5; g++)
        ASSERT_TRUE(kt_test::write_file(g ? base + "." + std::to_string(g) : base, "gen" + std::to_string(g)));
    // The oldest generation goes first, so each target has already been moved on or is the one to
    // be dropped: .4 replaces .5, then .3 takes the free name .4, and last the base becomes .1. In
    // the opposite order gen0 would overwrite .1 and be carried up to .5, and the other
    // generations would be lost.
    for (int g = 4; g >= 0; g--) {
        const std::string from = g ? base + "." + std::to_string(g) : base;
        ASSERT_EQ(kt_file_move(from.c_str(), (base + "." + std::to_string(g + 1)).c_str()), 0);
    }
    EXPECT_FALSE(kt_test::file_exists(base));
    // Each number now holds the content that was one step younger: .1 has "gen0" and .5 has
    // "gen4", while "gen5" is gone.
    for (int g = 1; g <= 5; g++)
        EXPECT_EQ(kt_test::read_file(base + "." + std::to_string(g)), "gen" + std::to_string(g - 1));
}

// ------------------------------------------------------------------ paths

TEST(KtPaths, NonAsciiNamesReachTheFileSystem)
{
    if (GetACP() != 1252)
        GTEST_SKIP() << "ANSI code page is " << GetACP() << ", names are for 1252";
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string name = dir.file("caf\xE9 \x80.txt");  // "café €.txt"
    const std::string sub = dir.file("r\xE9pertoire");
    const std::string moved = sub + "\\na\xEFve.txt";

    int fd = kt_file_open(name.c_str(), _O_CREAT | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(_write(fd, "abc", 3), 3);
    kt_file_close(fd);

    // the wide name on disk is the 1252 text's UTF-16 form
    wchar_t wdir[MAX_PATH];
    // A length of -1 makes the conversion include the terminator, so wdir can be used as a string
    // straight away.
    ASSERT_GT(MultiByteToWideChar(CP_ACP, 0, dir.path().c_str(), -1, wdir, MAX_PATH), 0);
    // The expected name is written in Unicode and looked up through the wide API, independently of
    // the functions under test. Checking with kt_file_exists alone would also pass if the same
    // wrong conversion were used for creating and for looking up.
    std::wstring wname = std::wstring(wdir) + L"\\caf\u00E9 \u20AC.txt";
    EXPECT_NE(GetFileAttributesW(wname.c_str()), INVALID_FILE_ATTRIBUTES);

    EXPECT_EQ(kt_file_exists(name.c_str()), 0);
    EXPECT_EQ(kt_file_size(name.c_str()), 3);
    EXPECT_EQ(kt_dir_create(sub.c_str()), 0);
    EXPECT_EQ(kt_dir_exists(sub.c_str()), 0);
    EXPECT_NE(GetFileAttributesW((std::wstring(wdir) + L"\\r\u00E9pertoire").c_str()), INVALID_FILE_ATTRIBUTES);
    // Moves the file into the directory created just above, so the source and the destination both
    // carry non-ASCII names in one call.
    EXPECT_EQ(kt_file_move(name.c_str(), moved.c_str()), 0);
    EXPECT_EQ(kt_file_exists(name.c_str()), -1);
    EXPECT_EQ(kt_file_size(moved.c_str()), 3);
    EXPECT_EQ(kt_file_delete(moved.c_str()), 0);
    EXPECT_EQ(kt_file_exists(moved.c_str()), -1);
}

TEST(KtPaths, VeryLongPathsAreRefusedOrFailCleanly)
{
    // Beyond Windows' 32767-unit limit the wrappers refuse the path without
    // building a wide copy; up to it they hand it to the OS (which fails
    // here because nothing of that name exists).  Both ends exercise the
    // stack copies.
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string src = dir.file("src.txt");
    ASSERT_TRUE(kt_test::write_file(src, "source"));

    // The lengths sit on both sides of the limit. At 32767 a wide copy with its terminator takes
    // 32768 units or 65536 bytes, and a move has two paths to convert. At 200000 a copy would need
    // about 400 KB, which is why such a path has to be refused before any copy is made.
    struct Row {
        const char *name;
        size_t length;
    } rows[] = {
        {"beyond MAX_PATH", 1000},
        {"at the limit", 32767},
        {"one over the limit", 32768},
        {"far over the limit", 200000},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        std::string p = dir.path() + "\\";
        // Pads the path to the exact length, prefix included. The subtraction is unsigned, so the
        // temporary directory's path plus backslash has to be shorter than the smallest row, 1000.
        p += std::string(r.length - p.size(), 'a');
        ASSERT_EQ(p.size(), r.length);
        EXPECT_EQ(kt_file_exists(p.c_str()), -1);
        EXPECT_EQ(kt_file_size(p.c_str()), 0);
        EXPECT_EQ(kt_file_open(p.c_str(), kReadFlags, kReadMode), -1);
        EXPECT_EQ(kt_file_delete(p.c_str()), -1);
        EXPECT_EQ(kt_dir_create(p.c_str()), -1);
        EXPECT_EQ(kt_dir_exists(p.c_str()), -1);
        // The long path is tried as source, as destination and as both, since either argument
        // could be the one that gets past the limit. src.txt is the other side in two of these
        // calls, and its content is checked afterwards to show that a failed move neither replaced
        // nor removed it.
        EXPECT_EQ(kt_file_move(p.c_str(), src.c_str()), -1);
        EXPECT_EQ(kt_file_move(src.c_str(), p.c_str()), -1);
        EXPECT_EQ(kt_file_move(p.c_str(), p.c_str()), -1);
        EXPECT_EQ(kt_test::read_file(src), "source");
    }
}

}  // namespace
