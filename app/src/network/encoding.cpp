/*
 * Turns a response body into UTF-8 text. A charset label is looked up in a fixed table for its
 * canonical encoding name, and decode_body picks a decoder by that name once a byte-order mark has
 * had the chance to override it. A few encodings are decoded directly here; the others go through
 * an ICU converter, with corrections where ICU's result differs from the browsers'. Input that
 * does not decode becomes U+FFFD and is never reported as an error. The lookup maps are
 * function-local statics, built on first use and only read after that.
 */
#include "network/encoding.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucnv_err.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "text/text.hpp"

namespace qv::network {
namespace {

// The labels have to be written in lower case, because encoding_for_label lowers its key before
// the lookup. A label with a capital letter would never match.
struct LabelRow {
    std::string_view encoding;
    std::vector<std::string_view> labels;
};

// The label table of the Encoding Standard.
const std::vector<LabelRow>& label_rows() {
    // The views point at string literals, so an encoding name taken from this table stays valid
    // for the whole run of the program.
    static const std::vector<LabelRow> rows = {
        {"UTF-8",
         {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"}},
        {"IBM866", {"866", "cp866", "csibm866", "ibm866"}},
        {"ISO-8859-2",
         {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2", "iso_8859-2:1987",
          "l2", "latin2"}},
        {"ISO-8859-3",
         {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3", "iso_8859-3:1988",
          "l3", "latin3"}},
        {"ISO-8859-4",
         {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4", "iso_8859-4:1988",
          "l4", "latin4"}},
        {"ISO-8859-5",
         {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595", "iso_8859-5",
          "iso_8859-5:1988"}},
        {"ISO-8859-6",
         {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114", "iso-8859-6",
          "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596", "iso_8859-6",
          "iso_8859-6:1987"}},
        {"ISO-8859-7",
         {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126",
          "iso8859-7", "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"}},
        {"ISO-8859-8",
         {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138",
          "iso8859-8", "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual"}},
        {"ISO-8859-8-I", {"csiso88598i", "iso-8859-8-i", "logical"}},
        {"ISO-8859-10",
         {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"}},
        {"ISO-8859-13", {"iso-8859-13", "iso8859-13", "iso885913"}},
        {"ISO-8859-14", {"iso-8859-14", "iso8859-14", "iso885914"}},
        {"ISO-8859-15", {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"}},
        {"ISO-8859-16", {"iso-8859-16"}},
        {"KOI8-R", {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}},
        {"KOI8-U", {"koi8-ru", "koi8-u"}},
        {"macintosh", {"csmacintosh", "mac", "macintosh", "x-mac-roman"}},
        {"windows-874", {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"}},
        {"windows-1250", {"cp1250", "windows-1250", "x-cp1250"}},
        {"windows-1251", {"cp1251", "windows-1251", "x-cp1251"}},
        {"windows-1252",
         {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1", "iso-ir-100",
          "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1", "us-ascii",
          "windows-1252", "x-cp1252"}},
        {"windows-1253", {"cp1253", "windows-1253", "x-cp1253"}},
        {"windows-1254",
         {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599", "iso_8859-9",
          "iso_8859-9:1989", "l5", "latin5", "windows-1254", "x-cp1254"}},
        {"windows-1255", {"cp1255", "windows-1255", "x-cp1255"}},
        {"windows-1256", {"cp1256", "windows-1256", "x-cp1256"}},
        {"windows-1257", {"cp1257", "windows-1257", "x-cp1257"}},
        {"windows-1258", {"cp1258", "windows-1258", "x-cp1258"}},
        {"x-mac-cyrillic", {"x-mac-cyrillic", "x-mac-ukrainian"}},
        {"GBK",
         {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk", "iso-ir-58",
          "x-gbk"}},
        {"gb18030", {"gb18030"}},
        {"Big5", {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
        {"EUC-JP", {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}},
        {"ISO-2022-JP", {"csiso2022jp", "iso-2022-jp"}},
        {"Shift_JIS",
         {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j", "x-sjis"}},
        {"EUC-KR",
         {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987", "ks_c_5601-1989",
          "ksc5601", "ksc_5601", "windows-949"}},
        {"replacement",
         {"csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext", "iso-2022-kr", "replacement"}},
        {"UTF-16BE", {"unicodefffe", "utf-16be"}},
        {"UTF-16LE",
         {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicode-1-1", "unicodefeff", "utf-16",
          "utf-16le"}},
        {"x-user-defined", {"x-user-defined"}},
    };
    return rows;
}

// The ICU converter behind each legacy encoding. GBK decodes as gb18030; the Japanese, Korean and Chinese
// encodings use the Windows variants that browsers follow.
std::string_view icu_name(std::string_view encoding) {
    static const std::unordered_map<std::string_view, std::string_view> names = {
        {"IBM866", "ibm-866"},     {"ISO-8859-8-I", "ISO-8859-8"}, {"KOI8-R", "KOI8-R"},
        {"KOI8-U", "KOI8-U"},      {"macintosh", "macintosh"},     {"x-mac-cyrillic", "x-mac-cyrillic"},
        {"GBK", "gb18030"},        {"gb18030", "gb18030"},         {"Big5", "Big5-HKSCS"},
        {"EUC-JP", "EUC-JP"},      {"ISO-2022-JP", "ISO-2022-JP"}, {"Shift_JIS", "windows-31j"},
        {"EUC-KR", "windows-949"},
    };
    const auto it = names.find(encoding);
    // A name without an entry is passed on unchanged, so "windows-1252" asks ICU for
    // "windows-1252". An encoding added to the label table under a name ICU does not know needs an
    // entry here or its own branch in decode_body; otherwise decode_icu falls back to lossy UTF-8.
    return it == names.end() ? encoding : it->second;
}

// ISO-8859-16 is missing from the ICU data this program links; its upper half (0xA0-0xFF).
constexpr std::array<char16_t, 96> kIso885916High = {
    0x00A0, 0x0104, 0x0105, 0x0141, 0x20AC, 0x201E, 0x0160, 0x00A7, 0x0161, 0x00A9, 0x0218, 0x00AB,
    0x0179, 0x00AD, 0x017A, 0x017B, 0x00B0, 0x00B1, 0x010C, 0x0142, 0x017D, 0x201D, 0x00B6, 0x00B7,
    0x017E, 0x010D, 0x0219, 0x00BB, 0x0152, 0x0153, 0x0178, 0x017C, 0x00C0, 0x00C1, 0x00C2, 0x0102,
    0x00C4, 0x0106, 0x00C6, 0x00C7, 0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,
    0x0110, 0x0143, 0x00D2, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x015A, 0x0170, 0x00D9, 0x00DA, 0x00DB,
    0x00DC, 0x0118, 0x021A, 0x00DF, 0x00E0, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x0107, 0x00E6, 0x00E7,
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF, 0x0111, 0x0144, 0x00F2, 0x00F3,
    0x00F4, 0x0151, 0x00F6, 0x015B, 0x0171, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x0119, 0x021B, 0x00FF,
};

// Does not check for surrogates: callers replace them with U+FFFD first, since UTF-8 has no valid
// form for them.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        // U+20AC, for example, becomes E2 82 AC: the top 4 bits go into the lead byte, then two
        // groups of 6 bits follow.
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Unpaired surrogates become U+FFFD one by one, so a broken pair does not swallow the unit after
// it.
void append_utf16(std::string& out, const char16_t* s, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const char16_t u = s[i];
        if (U16_IS_LEAD(u) && i + 1 < n && U16_IS_TRAIL(s[i + 1])) {
            // D83D followed by DE00 gives U+1F600. The extra step of the index skips the trail
            // unit, which would otherwise be seen again as a lone surrogate.
            append_utf8(out, static_cast<char32_t>(U16_GET_SUPPLEMENTARY(u, s[i + 1])));
            ++i;
        } else if (U16_IS_SURROGATE(u)) {
            append_utf8(out, 0xFFFD);
        } else {
            append_utf8(out, u);
        }
    }
}

// Pairs the bytes into code units first and leaves surrogate handling to append_utf16. Empty input
// gives an empty string.
std::string decode_utf16(std::string_view bytes, bool big_endian) {
    std::u16string units;
    units.reserve(bytes.size() / 2);
    // The test on i + 1 stops before a lone last byte, which is dealt with after the loop.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const auto a = static_cast<unsigned char>(bytes[i]);
        const auto b = static_cast<unsigned char>(bytes[i + 1]);
        // Bytes 20 AC make 0x20AC in big-endian order and 0xAC20 in little-endian order.
        units.push_back(static_cast<char16_t>(big_endian ? (a << 8 | b) : (b << 8 | a)));
    }
    // A lone trailing byte is an error; a lead surrogate still waiting for its pair then makes no error
    // of its own.
    const bool odd = bytes.size() % 2 != 0;
    // For big-endian D8 00 41 the lead D800 is dropped here, and the odd byte then adds the single
    // U+FFFD for the whole tail. Without this step there would be two.
    if (odd && !units.empty() && U16_IS_LEAD(units.back())) units.pop_back();
    std::string out;
    append_utf16(out, units.data(), units.size());
    if (odd) append_utf8(out, 0xFFFD);
    return out;
}

// How the browsers' multi-byte decoders part from ICU's where ICU finds nothing to map.
struct MultiByteRules {
    UChar byte_80 = 0xFFFD;         // a lone 0x80 where a lead byte could stand
    bool keep_ascii_trail = false;  // a lead whose ASCII second byte makes no character: that byte stays
};

// Returns a pointer to a static object because the converter keeps it as the callback's context.
// Null means that no special rule applies, and each bad sequence then gives exactly one U+FFFD.
const MultiByteRules* multi_byte_rules(std::string_view encoding) {
    static const MultiByteRules gb{0x20AC, true};
    static const MultiByteRules sjis{0x0080, true};
    static const MultiByteRules others{0xFFFD, true};
    if (encoding == "GBK" || encoding == "gb18030") return &gb;
    if (encoding == "Shift_JIS") return &sjis;
    if (encoding == "Big5" || encoding == "EUC-KR" || encoding == "EUC-JP") return &others;
    return nullptr;
}

// Every malformed or unmapped input sequence becomes U+FFFD, also for converters whose own substitute
// is U+001A.
void to_unicode_fffd(const void* context, UConverterToUnicodeArgs* args, const char* code_units,
                     int32_t length, UConverterCallbackReason reason, UErrorCode* err) {
    // The reasons above UCNV_IRREGULAR are reset, close and clone notices, not bad input, so
    // nothing may be written for them.
    if (reason > UCNV_IRREGULAR) return;
    const auto* rules = static_cast<const MultiByteRules*>(context);
    std::array<UChar, 2> out = {0xFFFD, 0};
    int32_t n = 1;
    if (rules != nullptr && length == 1 && static_cast<unsigned char>(code_units[0]) == 0x80) {
        // This case depends on the encoding: a lone 0x80 gives U+20AC in GBK and gb18030, U+0080
        // in Shift_JIS, and U+FFFD in the other multi-byte encodings.
        out[0] = rules->byte_80;
    } else if (rules != nullptr && rules->keep_ascii_trail && length == 2 &&
               static_cast<unsigned char>(code_units[1]) < 0x80) {
        // The second byte is kept as a character of its own. A bad lead followed by 0x41 gives
        // U+FFFD and then "A", so a quote or an angle bracket after a stray lead byte is not lost
        // from the text.
        out[1] = static_cast<UChar>(static_cast<unsigned char>(code_units[1]));
        n = 2;
    }
    *err = U_ZERO_ERROR;
    ucnv_cbToUWriteUChars(args, out.data(), n, 0, err);
}

// Characters ICU gives where the browsers give others: EUC-KR's single bytes 0x80 and 0xFF and its
// user-defined area map to nothing; four Big5 codes are a letter with a combining mark.
void fix_units(std::u16string& units, std::string_view encoding) {
    // One unit is replaced by one unit here, so the text can be changed in place.
    if (encoding == "EUC-KR") {
        for (char16_t& u : units) {
            if (u == 0x0080 || (u >= 0xE000 && u <= 0xF8FF)) u = 0xFFFD;
        }
    } else if (encoding == "Big5") {
        // A replacement is two units long where the original was one, so the text is rebuilt:
        // 0xF325 becomes U+00CA followed by U+0304.
        std::u16string fixed;
        fixed.reserve(units.size());
        for (const char16_t u : units) {
            switch (u) {
                case 0xF325:
                    fixed += u"\u00CA\u0304";
                    break;
                case 0xF327:
                    fixed += u"\u00CA\u030C";
                    break;
                case 0xF344:
                    fixed += u"\u00EA\u0304";
                    break;
                case 0xF346:
                    fixed += u"\u00EA\u030C";
                    break;
                default:
                    fixed += u;
            }
        }
        units = std::move(fixed);
    }
}

// Where the ICU tables of single-byte encodings differ from the browsers' tables: a byte with a code
// point of its own there, or a byte that maps to nothing (U+FFFD).
struct ByteFix {
    unsigned char byte;
    char32_t code_point;  // 0xFFFD: no mapping
};

// Null means that the ICU table can be used as it is; decode_body then calls decode_icu directly.
const std::vector<ByteFix>* single_byte_fixes(std::string_view encoding) {
    static const std::unordered_map<std::string_view, std::vector<ByteFix>> fixes = {
        {"windows-874",
         {{0xDB, 0xFFFD},
          {0xDC, 0xFFFD},
          {0xDD, 0xFFFD},
          {0xDE, 0xFFFD},
          {0xFC, 0xFFFD},
          {0xFD, 0xFFFD},
          {0xFE, 0xFFFD},
          {0xFF, 0xFFFD}}},
        {"windows-1253", {{0xAA, 0xFFFD}}},
        {"windows-1255", {{0xCA, 0x05BA}}},
    };
    const auto it = fixes.find(encoding);
    return it == fixes.end() ? nullptr : &it->second;
}

// Declared ahead because decode_single_byte_fixed hands it the stretches between fixed bytes.
std::string decode_icu(std::string_view bytes, std::string_view encoding);

// A single-byte encoding with fixes: the ICU table for the bytes the fixes leave alone.
std::string decode_single_byte_fixed(std::string_view bytes, std::string_view encoding,
                                     const std::vector<ByteFix>& fixes) {
    std::string out;
    // The text may be cut at any byte because in a single-byte encoding no byte depends on its
    // neighbours. For windows-1253 and bytes 41 AA 42, the run 41 goes to ICU, AA gives U+FFFD,
    // and 42 is decoded as the tail.
    std::size_t run = 0;  // start of the bytes not yet decoded
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        const auto fix =
            std::find_if(fixes.begin(), fixes.end(), [b](const ByteFix& f) { return f.byte == b; });
        if (fix == fixes.end()) continue;
        // Two fixed bytes in a row leave an empty run between them, and no converter is opened for
        // it.
        if (i > run) out += decode_icu(bytes.substr(run, i - run), encoding);
        append_utf8(out, fix->code_point);
        run = i + 1;
    }
    if (run < bytes.size()) out += decode_icu(bytes.substr(run), encoding);
    return out;
}

// Opens a new converter for each call, so no shift state carries over from one text to another.
// The unique_ptr closes it on every return.
std::string decode_icu(std::string_view bytes, std::string_view encoding) {
    UErrorCode err = U_ZERO_ERROR;
    const std::string name(icu_name(encoding));
    std::unique_ptr<UConverter, decltype(&ucnv_close)> conv(ucnv_open(name.c_str(), &err), &ucnv_close);
    if (U_FAILURE(err) || !conv) return text::utf8_lossy(bytes);  // not reachable with the table above
    // Must be set before the first conversion: the converter's default callback would write its
    // own substitute character and apply none of the rules above.
    ucnv_setToUCallBack(conv.get(), to_unicode_fffd, multi_byte_rules(encoding), nullptr, nullptr, &err);
    // The whole text is collected before it is turned into UTF-8: a surrogate pair may straddle two
    // rounds of the converter.
    std::u16string units;
    std::array<UChar, 4096> buf{};
    const char* src = bytes.data();
    const char* const end = bytes.data() + bytes.size();
    for (;;) {
        UChar* target = buf.data();
        // The error has to be reset on every round, since ICU functions return at once when they
        // are given a failure code, and the overflow of the previous round is one.
        err = U_ZERO_ERROR;
        // src moves forward with each call, so the next round goes on where this one stopped. The
        // flush flag is true on every call because all the input is already present; a sequence
        // cut off at the end is then reported as malformed instead of being held back.
        ucnv_toUnicode(conv.get(), &target, buf.data() + buf.size(), &src, end, nullptr, true, &err);
        units.append(buf.data(), static_cast<std::size_t>(target - buf.data()));
        // A full buffer is the only reason to go round again. The units are appended before this
        // test, so the last, partly filled buffer is kept.
        if (err != U_BUFFER_OVERFLOW_ERROR) break;
    }
    // Runs on the complete text, before the UTF-8 step, because the corrections are expressed in
    // UTF-16 units.
    fix_units(units, encoding);
    std::string out;
    append_utf16(out, units.data(), units.size());
    return out;
}

}  // namespace

std::optional<std::string_view> encoding_for_label(std::string_view label) {
    const std::string key = text::ascii_lower(text::trim_ascii(label));
    // Inverts the table into label to encoding on the first call. The initialisation of a local
    // static is thread-safe, so concurrent first calls build it once.
    static const auto index = [] {
        std::unordered_map<std::string_view, std::string_view> m;
        for (const auto& row : label_rows()) {
            for (const auto l : row.labels) m.emplace(l, row.encoding);
        }
        return m;
    }();
    const auto it = index.find(key);
    if (it == index.end()) return std::nullopt;
    return it->second;
}

// Walks the parameters after the first semicolon and returns the first one named charset, whatever
// the case of its name. The media type itself is not examined.
std::optional<std::string> charset_of_content_type(std::string_view content_type) {
    std::size_t pos = content_type.find(';');
    while (pos != std::string_view::npos) {
        std::string_view rest = content_type.substr(pos + 1);
        const std::size_t next = rest.find(';');
        std::string_view param = text::trim_ascii(rest.substr(0, next));
        // Advanced before the continue statements below, so a skipped parameter cannot stall the
        // loop. next counts from pos + 1: in "text/html; charset=utf-8; x=1", pos is 9 and next is
        // 14, so the new pos is 24, the second semicolon.
        pos = next == std::string_view::npos ? next : pos + 1 + next;
        const std::size_t eq = param.find('=');
        if (eq == std::string_view::npos) continue;
        std::string name(text::trim_ascii(param.substr(0, eq)));
        for (char& c : name) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        if (name != "charset") continue;
        std::string_view value = text::trim_ascii(param.substr(eq + 1));
        // At least two characters are required, so that a value of one single quote mark is not
        // taken as both the opening and the closing one.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        return std::string(value);
    }
    return std::nullopt;
}

std::string decode_body(std::string_view bytes, std::optional<std::string_view> label) {
    std::string_view encoding = "UTF-8";
    if (label) {
        // An unknown label leaves UTF-8 in place and is not an error.
        if (const auto e = encoding_for_label(*label)) encoding = *e;
    }
    // The mark is removed here because the decoders below would turn it into a U+FEFF character at
    // the start of the text.
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        encoding = "UTF-8";
        bytes.remove_prefix(3);
    } else if (bytes.starts_with("\xFE\xFF")) {
        encoding = "UTF-16BE";
        bytes.remove_prefix(2);
    } else if (bytes.starts_with("\xFF\xFE")) {
        encoding = "UTF-16LE";
        bytes.remove_prefix(2);
    }

    if (encoding == "UTF-8") return text::utf8_lossy(bytes);
    if (encoding == "UTF-16BE") return decode_utf16(bytes, true);
    if (encoding == "UTF-16LE") return decode_utf16(bytes, false);
    // The content of such a body is never decoded: any non-empty body gives one U+FFFD, whatever
    // its length.
    if (encoding == "replacement") return bytes.empty() ? std::string() : std::string("\xEF\xBF\xBD");
    if (encoding == "x-user-defined" || encoding == "ISO-8859-16") {
        std::string out;
        for (const char ch : bytes) {
            const auto b = static_cast<unsigned char>(ch);
            if (b < 0x80) {
                out += ch;
            } else if (encoding == "x-user-defined") {
                // Maps 0x80-0xFF to U+F780-U+F7FF in the private use area, so each original byte
                // can be recovered from the text.
                append_utf8(out, 0xF780 + b - 0x80);
            } else {
                // 0x80-0x9F keep their value as control characters. From 0xA0 the table applies:
                // 0xA4 is index 4, which is U+20AC.
                append_utf8(out, b < 0xA0 ? b : kIso885916High[b - 0xA0]);
            }
        }
        return out;
    }
    if (const auto* fixes = single_byte_fixes(encoding)) {
        return decode_single_byte_fixed(bytes, encoding, *fixes);
    }
    return decode_icu(bytes, encoding);
}

}  // namespace qv::network
