/*
 * The text of an outgoing mail: UTF-8 handling, date, Message-ID, subject
 * and body encoding. Decoding by a real mail parser is covered by the
 * delivery tests; these pin the encoder's rules.
 */
#include "mailmessage.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

namespace {

// Pins the text rules of an outgoing mail by comparing the encoder's results with exact strings.
// Tables of cases drive the UTF-8, body and date tests, and the first two take their test names
// from the table. The subject, long-line and Message-ID tests build their input in loops and check
// properties such as line length, line count and uniqueness. The long-line and subject tests share
// lines(), which cuts encoded text at CR LF. The date and whole-message tests set TZ for the whole
// process, so each change is followed by tzset() to make the C library take it up.
struct Utf8Case {
    const char *name;
    std::string text;
    bool valid;
};

class Utf8Validity : public ::testing::TestWithParam<Utf8Case> {};

// The conversion must leave valid text alone, or text that is UTF-8 already would be encoded
// twice. For invalid cases just the detection is checked here.
TEST_P(Utf8Validity, IsRecognised) {
    EXPECT_EQ(twMailIsUtf8(GetParam().text), GetParam().valid);
    if (GetParam().valid) {
        EXPECT_EQ(twMailToUtf8(GetParam().text), GetParam().text) << "valid UTF-8 must pass unchanged";
    }
}

// The last three cases are well formed by bit pattern but forbidden: C0 80 spells U+0000 in two
// bytes where one is enough, ED A0 80 is the surrogate U+D800, and F4 90 80 80 is U+110000, one
// past the last code point. In "latin1" the byte E9 announces a three-byte sequence that never
// comes.
INSTANTIATE_TEST_SUITE_P(Texts, Utf8Validity,
                         ::testing::Values(Utf8Case{"ascii", "plain text", true},
                                           Utf8Case{"two_byte", "\xc3\xa4", true},
                                           Utf8Case{"three_byte", "\xe2\x80\x93", true},
                                           Utf8Case{"four_byte", "\xf0\x9f\x98\x80", true},
                                           Utf8Case{"latin1", "caf\xe9", false},
                                           Utf8Case{"lone_continuation", "\x80", false},
                                           Utf8Case{"cut_short", "\xe2\x80", false},
                                           Utf8Case{"overlong", "\xc0\x80", false},
                                           Utf8Case{"surrogate", "\xed\xa0\x80", false},
                                           Utf8Case{"beyond_unicode", "\xf4\x90\x80\x80", false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(MailText, Latin1IsConvertedToUtf8) {
    // Text that is not UTF-8 is read as Latin-1, where a byte is its own code point: E9 is U+00E9
    // and becomes C3 A9, and the top value FF becomes C3 BF.
    EXPECT_EQ(twMailToUtf8("d\xe9j\xe0 vu \xff"), "d\xc3\xa9j\xc3\xa0 vu \xc3\xbf");
    // The literal is split because "e" is a hex digit and would otherwise be taken into the
    // escape.
    EXPECT_EQ(twMailToUtf8("Stra\xdf" "e"), "Stra\xc3\x9f" "e");
}

struct BodyCase {
    const char *name;
    std::string body;
    std::string encoded;
};

class BodyEncoding : public ::testing::TestWithParam<BodyCase> {};

TEST_P(BodyEncoding, FollowsQuotedPrintable) {
    EXPECT_EQ(twMailEncodeBody(GetParam().body), GetParam().encoded);
}

// A blank is escaped just where a line or the text ends after it, as mail transport may strip it
// there. CR LF, a lone CR and a lone LF each count as one line end. Text without a final line end
// closes with the soft break "=", so "end" decodes without gaining a line end.
INSTANTIATE_TEST_SUITE_P(
    Bodies, BodyEncoding,
    ::testing::Values(BodyCase{"plain_line", "hello\n", "hello\r\n"},
                      BodyCase{"equals_sign", "a=b\n", "a=3Db\r\n"},
                      BodyCase{"trailing_space", "x \n", "x=20\r\n"},
                      BodyCase{"trailing_tab_at_end", "tab\t", "tab=09=\r\n"},
                      BodyCase{"inner_blanks_stay", "a b\tc\n", "a b\tc\r\n"},
                      BodyCase{"eight_bit", "\xc3\xa4\n", "=C3=A4\r\n"},
                      BodyCase{"line_ends", "a\r\nb\rc\nd\n\n", "a\r\nb\r\nc\r\nd\r\n\r\n"},
                      BodyCase{"no_final_line_end", "end", "end=\r\n"},
                      BodyCase{"empty", "", ""}),
    [](const auto &info) { return std::string(info.param.name); });

/* Lines of text split at CR LF. */
std::vector<std::string> lines(const std::string &s) {
    std::vector<std::string> out;
    size_t pos = 0, eol;
    while ((eol = s.find("\r\n", pos)) != std::string::npos) {
        out.push_back(s.substr(pos, eol - pos));
        pos = eol + 2;
    }
    // Text after the last CR LF counts as a line of its own; text that ends in CR LF adds no empty
    // one.
    if (pos < s.size())
        out.push_back(s.substr(pos));
    return out;
}

TEST(MailText, LongLinesAreBrokenSoftlyWithoutSplittingAnEscape) {
    // 300 bytes grow to 900 characters. With 75 of them and the soft break's "=" on a line of 76,
    // that takes at least 12 lines.
    std::string encoded = twMailEncodeBody(std::string(300, '\xff') + "\n");
    for (const std::string &l : lines(encoded))
        EXPECT_LE(l.size(), 76u) << l;
    // Undoes the soft breaks by dropping a closing "=" and joining the lines, so that lost or
    // added characters show up in the comparison.
    std::string joined;
    for (const std::string &l : lines(encoded))
        joined += !l.empty() && l.back() == '=' ? l.substr(0, l.size() - 1) : l;
    std::string expected;
    for (int i = 0; i < 300; ++i)
        expected += "=FF";
    EXPECT_EQ(joined, expected);
}

TEST(MailText, AsciiSubjectIsSentAsIs) {
    EXPECT_EQ(twMailEncodeSubject("Corvane on HOST has crashed"), "Corvane on HOST has crashed");
}

TEST(MailText, OtherSubjectsBecomeFoldedEncodedWords) {
    std::string subject;
    for (int i = 0; i < 100; ++i)
        subject += "\xc3\xbc";
    // Four reasons to encode: a character outside ASCII, the same in a long subject, a control
    // character, and plain ASCII that is too long for a header line.
    for (const std::string &s : {std::string("Dr\xc3\xbc" "cker"), subject, std::string("tab\there"),
                                 std::string(1200, 'a')}) {
        std::string encoded = twMailEncodeSubject(s);
        for (const std::string &line : lines(encoded)) {
            // Continuation lines of a folded header start with a space, which is not part of the
            // encoded word and must not count towards its length.
            std::string word = line[0] == ' ' ? line.substr(1) : line;
            EXPECT_EQ(word.rfind("=?UTF-8?B?", 0), 0u) << word;
            EXPECT_EQ(word.substr(word.size() - 2), "?=");
            // The frame takes 12 characters and 45 bytes make 60 in Base64, 72 together; another
            // group of four would pass 75.
            EXPECT_LE(word.size(), 75u);
        }
    }
    // 45 bytes per word at most, and never half a character: 22 of the
    // two-byte characters fit, so 100 need 5 words.
    EXPECT_EQ(lines(twMailEncodeSubject(subject)).size(), 5u);
}

struct DateCase {
    const char *tz;
    time_t when;
    const char *expected;
};

class MailDate : public ::testing::TestWithParam<DateCase> {};

TEST_P(MailDate, IsLocalTimeWithItsOffset) {
    const char *old = getenv("TZ");
    // Copied before setenv(), which may invalidate the string that getenv() returned.
    std::string saved = old ? old : "";
    setenv("TZ", GetParam().tz, 1);
    tzset();
    EXPECT_EQ(twMailFormatDate(GetParam().when), GetParam().expected);
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// POSIX zone strings count westwards, so EST5 gives -0500 and IST-5:30 gives +0530. 1700000000 is
// 22:13:20 UTC on 14 November; the half-hour zone moves it to 03:43:20 on the next day, so weekday
// and date must follow the local time.
INSTANTIATE_TEST_SUITE_P(Zones, MailDate,
                         ::testing::Values(DateCase{"UTC0", 0, "Thu, 01 Jan 1970 00:00:00 +0000"},
                                           DateCase{"EST5", 1700000000, "Tue, 14 Nov 2023 17:13:20 -0500"},
                                           DateCase{"IST-5:30", 1700000000, "Wed, 15 Nov 2023 03:43:20 +0530"}));

TEST(MailText, MessageIdsAreUniqueAndCarryACleanHostName) {
    std::set<std::string> ids;
    for (int i = 0; i < 1000; ++i)
        ids.insert(twMailMakeMessageId("print-01.example"));
    // The set drops duplicates, so its size shows that ids made in quick succession differ.
    EXPECT_EQ(ids.size(), 1000u);
    for (const std::string &id : ids) {
        ASSERT_EQ(id.front(), '<');
        ASSERT_EQ(id.substr(id.find('@')), "@print-01.example>");
    }
    // Blanks, line ends and ">" are dropped: a line end would start a new header, and ">" would
    // close the id early.
    EXPECT_EQ(twMailDomainOf("bad host\r\n>"), "badhost");
    EXPECT_EQ(twMailDomainOf(""), "localhost");
    EXPECT_EQ(twMailDomainOf(nullptr), "localhost");
}

TEST(MailText, MessageHasItsHeadersInOrderThenTheEncodedBody) {
    setenv("TZ", "UTC0", 1);
    tzset();
    TWMailMessageParts parts{"a@b.example", "c@d.example", "Hi", "x=1\n", 0, "<1@h>"};
    // An empty line divides the headers from the body, and the body goes through the same
    // quoted-printable rules, which turn "x=1" into "x=3D1".
    EXPECT_EQ(twMailBuildMessage(parts), "Date: Thu, 01 Jan 1970 00:00:00 +0000\r\n"
                                         "From: a@b.example\r\n"
                                         "To: c@d.example\r\n"
                                         "Subject: Hi\r\n"
                                         "Message-ID: <1@h>\r\n"
                                         "MIME-Version: 1.0\r\n"
                                         "Content-Type: text/plain; charset=UTF-8\r\n"
                                         "Content-Transfer-Encoding: quoted-printable\r\n"
                                         "\r\n"
                                         "x=3D1\r\n");
    unsetenv("TZ");
    tzset();
}

} // namespace
