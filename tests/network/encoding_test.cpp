#include "network/encoding.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace qv::network {
namespace {

struct DecodeCase {
    const char* name;
    std::optional<std::string> label;
    std::string bytes;
    std::string text;
};

void PrintTo(const DecodeCase& c, std::ostream* os) {
    *os << c.name;
}

class DecodeBody : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeBody, DecodesAsBrowsersDo) {
    const DecodeCase& c = GetParam();
    EXPECT_EQ(decode_body(c.bytes, c.label), c.text);
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    Labels, DecodeBody,
    testing::Values(DecodeCase{"no_label_is_utf8", std::nullopt, "Пр\xff", "Пр\xEF\xBF\xBD"},
                    DecodeCase{"unknown_label_is_utf8", "klingon", "Пр", "Пр"},
                    DecodeCase{"utf8_maximal_subparts", "utf-8", "a\xE2\x82z", "a\xEF\xBF\xBDz"},
                    DecodeCase{"latin1_means_windows_1252", "iso-8859-1", "\x80\xE9", "€é"},
                    DecodeCase{"ascii_means_windows_1252", "ascii", "\x93q\x94", "“q”"},
                    DecodeCase{"label_trimmed_and_case_folded", " Latin1 ", "\xE9", "é"},
                    DecodeCase{"windows_1251", "cp1251", "\xCF\xF0\xE8", "При"},
                    DecodeCase{"koi8_r", "koi8-r", "\xF0\xD2\xC9", "При"},
                    DecodeCase{"ibm866", "866", "\x8F\xE0\xA8", "При"},
                    DecodeCase{"windows_1253_hole", "windows-1253", "a\xD2", "a\xEF\xBF\xBD"},
                    DecodeCase{"windows_1253_hole_aa", "windows-1253", "\xAA\xA9", "\xEF\xBF\xBD©"},
                    DecodeCase{"windows_1255_holam_haser", "windows-1255", "\xCA\xE0", "\u05BA\u05D0"},
                    DecodeCase{"windows_1255_holes", "windows-1255", "\xD9\xFF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
                    DecodeCase{"windows_874_holes", "tis-620", "\xDA\xDB\xDE\xDF\xFB\xFC\xFF",
                               "\u0E3A\xEF\xBF\xBD\xEF\xBF\xBD\u0E3F\u0E5B\xEF\xBF\xBD\xEF\xBF\xBD"},
                    DecodeCase{"iso_8859_16", "iso-8859-16", "\xA4\xAA", "€Ș"},
                    DecodeCase{"utf16_label_is_le", "utf-16", "a\0b\0"s, "ab"},
                    DecodeCase{"utf16be", "utf-16be", "\0a\xD8\x3D\xDE\x00"s, "a😀"},
                    DecodeCase{"utf16_lone_surrogate_and_odd_byte", "utf-16le", "\x00\xD8z"s, "\xEF\xBF\xBD"},
                    DecodeCase{"utf16_lone_surrogate_then_unit", "utf-16le", "\x00\xD8z\0"s, "\xEF\xBF\xBDz"},
                    DecodeCase{"utf16_odd_byte", "utf-16be", "\0az"s, "a\xEF\xBF\xBD"},
                    DecodeCase{"shift_jis", "sjis", "\x82\xA0", "あ"},
                    DecodeCase{"euc_kr", "korean", "\xB0\xA1", "가"},
                    DecodeCase{"gbk", "gb2312", "\xC4\xE3", "你"},
                    DecodeCase{"big5", "big5", "\xA4\xA4", "中"},
                    DecodeCase{"euc_jp", "euc-jp", "\xA4\xA2", "あ"},
                    DecodeCase{"shift_jis_bad_trail", "shift_jis", "\x82", "\xEF\xBF\xBD"},
                    DecodeCase{"gbk_euro_byte", "gbk", "a\x80", "a€"},
                    DecodeCase{"shift_jis_80", "shift_jis", "\x80", "\u0080"},
                    DecodeCase{"euc_kr_single_bytes", "euc-kr", "\x80\xFF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
                    DecodeCase{"euc_kr_user_defined", "euc-kr", "\xC9\xA1", "\xEF\xBF\xBD"},
                    DecodeCase{"euc_kr_ascii_trail_kept", "euc-kr", "\xC9\x41",
                               "\xEF\xBF\xBD"
                               "A"},
                    DecodeCase{"big5_pairs", "big5", "\x88\x62\x88\x64\x88\xA3\x88\xA5",
                               "\u00CA\u0304\u00CA\u030C\u00EA\u0304\u00EA\u030C"},
                    DecodeCase{"replacement_encoding", "iso-2022-kr", "abc", "\xEF\xBF\xBD"},
                    DecodeCase{"replacement_encoding_empty", "hz-gb-2312", "", ""},
                    DecodeCase{"x_user_defined", "x-user-defined", "a\x80", "a\xEF\x9E\x80"},
                    DecodeCase{"utf8_bom_beats_label", "windows-1251", "\xEF\xBB\xBFПр", "Пр"},
                    DecodeCase{"utf16le_bom_beats_label", "utf-8",
                               "\xFF\xFE"
                               "a\0"s,
                               "a"},
                    DecodeCase{"utf16be_bom_beats_label", std::nullopt, "\xFE\xFF\0a"s, "a"}),
    [](const testing::TestParamInfo<DecodeCase>& p) { return std::string(p.param.name); });

TEST(DecodeBodyLong, KeepsCharactersOutsideTheBmpWholeInALongBody) {
    // Enough four-byte characters, after one ASCII byte, that pairs straddle the converter's buffer.
    std::string bytes = "a";
    std::string text = "a";
    for (int i = 0; i < 3000; ++i) {
        bytes += "\x90\x30\x81\x30";
        text += "\U00010000";
    }
    EXPECT_EQ(decode_body(bytes, "gb18030"), text);
}

TEST(EncodingLabel, MapsLabelsToTheirEncoding) {
    EXPECT_EQ(encoding_for_label("unicode-1-1-utf-8"), "UTF-8");
    EXPECT_EQ(encoding_for_label("US-ASCII"), "windows-1252");
    EXPECT_EQ(encoding_for_label("ISO-8859-9"), "windows-1254");
    EXPECT_EQ(encoding_for_label("tis-620"), "windows-874");
    EXPECT_EQ(encoding_for_label("utf-32"), std::nullopt);
    EXPECT_EQ(encoding_for_label(""), std::nullopt);
}

TEST(ContentTypeCharset, FindsTheParameter) {
    EXPECT_EQ(charset_of_content_type("text/plain; charset=koi8-r"), "koi8-r");
    EXPECT_EQ(charset_of_content_type("text/plain;CHARSET=\"windows-1251\" ; q=1"), "windows-1251");
    EXPECT_EQ(charset_of_content_type("text/plain; format=flowed; charset=utf-8"), "utf-8");
    EXPECT_EQ(charset_of_content_type("text/plain"), std::nullopt);
    EXPECT_EQ(charset_of_content_type("charset=utf-8"), std::nullopt);
}

}  // namespace
}  // namespace qv::network
