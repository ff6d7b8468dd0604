/*
 * Maps a file extension to a whole "Content-Type: ..." header line, and a content type back to an
 * extension, by scanning two fixed tables from the front. The forward lookup first copies the
 * extension, ASCII-lower-cased, into a small stack buffer and compares it to each table key. It
 * returns a view into a string literal, so the result stays valid for the life of the program. The
 * two html entries carry no line of their own; the charset flag picks their line. The reverse
 * lookup compares the type exactly, as given, and gives a fixed extension when nothing matches.
 */
#include "http/mime_types.h"

#include <array>
#include <utility>

namespace velmora {
namespace {

// The two html lines are chosen between only by the gbCharset flag, never directly by a table
// entry.
constexpr std::string_view kHtmlPlain = "Content-Type: text/html";
constexpr std::string_view kHtmlGb = "Content-Type: text/html;charset=gb2312";
// Serves both as the fallback for empty, too long or unknown extensions and as the explicit line
// of several binary extensions such as exe, dll and so.
constexpr std::string_view kOctet = "Content-Type: application/octet-stream";

// One forward-table row: a lower-case extension without its dot and the complete header line it
// yields. Both are views of literals, so returning `line` never points into temporary storage.
struct TypeLine {
    std::string_view extension;
    // Only the html and htm rows leave this empty; ContentTypeLine tests for emptiness to pick the
    // charset variant.
    std::string_view line;  // empty: the html line, which depends on the charset flag
};

// Lookup order matters only in that the first match wins.
constexpr TypeLine kTypeLines[] = {
    {"css", "Content-Type: text/css"},
    {"html", {}},
    {"htm", {}},
    {"xhtml", "Content-Type: application/xhtml+xml"},
    {"xht", "Content-Type: application/xhtml+xml"},
    {"ico", "Content-Type: image/x-icon"},
    {"txt", "Content-Type: text/plain"},
    {"asc", "Content-Type: text/plain"},
    {"doc", "Content-Type: application/msword"},
    {"bmp", "Content-Type: image/bmp"},
    {"gif", "Content-Type: image/gif"},
    {"ief", "Content-Type: image/ief"},
    {"jpeg", "Content-Type: image/jpeg"},
    {"jpg", "Content-Type: image/jpeg"},
    {"jpe", "Content-Type: image/jpeg"},
    {"png", "Content-Type: image/png"},
    {"exe", kOctet},
    {"bin", kOctet},
    {"dms", kOctet},
    {"lha", kOctet},
    {"lzh", kOctet},
    {"class", kOctet},
    {"so", kOctet},
    {"dll", kOctet},
    {"avi", "Content-Type: video/x-msvideo"},
    {"movie", "Content-Type: video/x-sgi-movie"},
    {"ice", "Content-Type: x-conference/x-cooltalk"},
    {"xsl", "Content-Type: text/xml"},
    {"xml", "Content-Type: text/xml"},
    {"json", "Content-Type: application/json"},
    {"mpeg", "Content-Type: video/mpeg"},
    {"mpg", "Content-Type: video/mpeg"},
    {"mpe", "Content-Type: video/mpeg"},
    {"pdf", "Content-Type: application/pdf"},
    {"ez", "Content-Type: application/andrew-inset"},
    {"hqx", "Content-Type: application/mac-binhex40"},
    {"cpt", "Content-Type: application/mac-compactpro"},
    {"oda", "Content-Type: application/oda"},
    {"ai", "Content-Type: application/postscript"},
    {"eps", "Content-Type: application/postscript"},
    {"ps", "Content-Type: application/postscript"},
    {"smi", "Content-Type: application/smil"},
    {"smil", "Content-Type: application/smil"},
    {"ppt", "Content-Type: application/vnd.ms-powerpoint"},
    {"wbxml", "Content-Type: application/vnd.wap.wbxml"},
    {"wmlc", "Content-Type: application/vnd.wap.wmlc"},
    {"wmlsc", "Content-Type: application/vnd.wap.wmlc"},
    {"bcpio", "Content-Type: application/x-bcpio"},
    {"vcd", "Content-Type: application/x-cdlink"},
    {"pgn", "Content-Type: application/x-chess-pgn"},
    {"cpio", "Content-Type: application/x-cpio"},
    {"csh", "Content-Type: application/x-csh"},
    {"dcr", "Content-Type: application/x-director"},
    {"dir", "Content-Type: application/x-director"},
    {"dxr", "Content-Type: application/x-director"},
    {"dvi", "Content-Type: application/x-dvi"},
    {"spl", "Content-Type: application/x-futuresplash"},
    {"gtar", "Content-Type: application/x-gtar"},
    {"hdf", "Content-Type: application/x-hdf"},
    {"js", "Content-Type: application/x-javascript"},
    {"skp", "Content-Type: application/x-koan"},
    {"skd", "Content-Type: application/x-koan"},
    {"skt", "Content-Type: application/x-koan"},
    {"skm", "Content-Type: application/x-koan"},
    {"latex", "Content-Type: application/x-latex"},
    {"nc", "Content-Type: application/x-netcdf"},
    {"cdf", "Content-Type: application/x-netcdf"},
    {"sh", "Content-Type: application/x-sh"},
    {"shar", "Content-Type: application/x-shar"},
    {"swf", "Content-Type: application/x-shockwave-flash"},
    {"sit", "Content-Type: application/x-stuffit"},
    {"sv4cpio", "Content-Type: application/x-sv4cpio"},
    {"tex", "Content-Type: application/x-tex"},
    {"tcl", "Content-Type: application/x-tcl"},
    {"tar", "Content-Type: application/x-tar"},
    {"sv4crc", "Content-Type: application/x-sv4crc"},
    {"texinfo", "Content-Type: application/x-texinfo"},
    {"texi", "Content-Type: application/x-texinfo"},
    {"t", "Content-Type: application/x-troff"},
    {"tr", "Content-Type: application/x-troff"},
    {"roff", "Content-Type: application/x-troff"},
    {"man", "Content-Type: application/x-troff-man"},
    {"me", "Content-Type: application/x-troff-me"},
    {"ms", "Content-Type: application/x-troff-ms"},
    {"ustar", "Content-Type: application/x-ustar"},
    {"src", "Content-Type: application/x-wais-source"},
    {"zip", "Content-Type: application/zip"},
    {"au", "Content-Type: audio/basic"},
    {"snd", "Content-Type: audio/basic"},
    {"mid", "Content-Type: audio/midi"},
    {"midi", "Content-Type: audio/midi"},
    {"kar", "Content-Type: audio/midi"},
    {"mpga", "Content-Type: audio/mpeg"},
    {"mp2", "Content-Type: audio/mpeg"},
    {"mp3", "Content-Type: audio/mpeg"},
    {"aif", "Content-Type: audio/x-aiff"},
    {"aiff", "Content-Type: audio/x-aiff"},
    {"aifc", "Content-Type: audio/x-aiff"},
    {"m3u", "Content-Type: audio/x-mpegurl"},
    {"ram", "Content-Type: audio/x-pn-realaudio"},
    {"rm", "Content-Type: audio/x-pn-realaudio"},
    {"rpm", "Content-Type: audio/x-pn-realaudio-plugin"},
    {"ra", "Content-Type: audio/x-realaudio"},
    {"wav", "Content-Type: audio/x-wav"},
    {"pdb", "Content-Type: chemical/x-pdb"},
    {"tiff", "Content-Type: image/tiff"},
    {"tif", "Content-Type: image/tiff"},
    {"djvu", "Content-Type: image/vnd.djvu"},
    {"djv", "Content-Type: image/vnd.djvu"},
    {"wbmp", "Content-Type: image/vnd.wap.wbmp"},
    {"ras", "Content-Type: image/x-cmu-raster"},
    {"pnm", "Content-Type: image/x-portable-anymap"},
    {"pbm", "Content-Type: image/x-portable-bitmap"},
    {"pgm", "Content-Type: image/x-portable-graymap"},
    {"ppm", "Content-Type: image/x-portable-pixmap"},
    {"rgb", "Content-Type: image/x-rgb"},
    {"xbm", "Content-Type: image/x-xbitmap"},
    {"xpm", "Content-Type: image/x-xpixmap"},
    {"xwd", "Content-Type: image/x-xwindowdump"},
    {"igs", "Content-Type: model/iges"},
    {"iges", "Content-Type: model/iges"},
    {"msh", "Content-Type: model/mesh"},
    {"mesh", "Content-Type: model/mesh"},
    {"silo", "Content-Type: model/mesh"},
    {"wrl", "Content-Type: model/vrml"},
    {"vrml", "Content-Type: model/vrml"},
    {"rtx", "Content-Type: text/richtext"},
    {"rtf", "Content-Type: text/rtf"},
    {"sgml", "Content-Type: text/sgml"},
    {"sgm", "Content-Type: text/sgml"},
    {"tsv", "Content-Type: text/tab-separated-values"},
    {"wml", "Content-Type: text/vnd.wap.wml"},
    {"wmls", "Content-Type: text/vnd.wap.wmlscript"},
    {"etx", "Content-Type: text/x-setext"},
    {"qt", "Content-Type: video/quicktime"},
    {"mov", "Content-Type: video/quicktime"},
    {"apk", "Content-Type: application/vnd.android.package-archive"},
    {"mxu", "Content-Type: video/vnd.mpegurl"},
};

// Content type -> extension; the first match wins.
constexpr std::pair<std::string_view, std::string_view> kExtensions[] = {
    {"text/css", "css"},
    {"text/html", "html"},
    {"application/xhtml+xml", "xhtml"},
    {"image/x-icon", "ico"},
    {"text/plain", "text"},
    {"application/msword", "doc"},
    {"image/bmp", "bmp"},
    {"image/gif", "gif"},
    {"image/ief", "ief"},
    {"image/jpeg", "jpg"},
    {"image/png", "png"},
    {"application/octet-stream", "exe"},
    {"video/x-msvideo", "avi"},
    {"video/x-sgi-movie", "movie"},
    {"x-conference/x-cooltalk", "ice"},
    {"text/xml", "xml"},
    {"application/xml", "xml"},
    {"video/mpeg", "mpeg"},
    {"application/pdf", "pdf"},
    {"chemical/x-xyz", "rm"},
    {"audio/x-pn-realaudio", "rm"},
    {"application/x-zip-compressed", "zip"},
    {"application/zip", "zip"},
    {"audio/midi", "mid"},
    {"audio/mpeg", "mpga"},
    {"application/andrew-inset", "ez"},
    {"application/mac-binhex40", "hqx"},
    {"application/mac-compactpro", "cpt"},
    {"application/oda", "oda"},
    {"application/postscript", "ai"},
    {"application/smil", "smil"},
    {"application/vnd.ms-powerpoint", "ppt"},
    {"application/vnd.wap.wbxml", "wbxml"},
    {"application/vnd.wap.wmlc", "wmlc"},
    {"application/x-bcpio", "bcpio"},
    {"application/x-cdlink", "vcd"},
    {"application/x-chess-pgn", "pgn"},
    {"application/x-cpio", "cpio"},
    {"application/x-javascript", "js"},
    {"application/x-shockwave-flash", "swf"},
    {"application/x-csh", "csh"},
    {"application/x-director", "dir"},
    {"application/x-dvi", "dvi"},
    {"application/x-futuresplash", "spl"},
    {"application/x-gtar", "gtar"},
    {"application/x-hdf", "hdf"},
    {"application/x-koan", "skp"},
    {"application/x-latex", "latex"},
    {"application/x-netcdf", "nc"},
    {"application/x-sh", "sh"},
    {"application/x-shar", "shar"},
    {"application/x-stuffit", "sit"},
    {"application/x-sv4cpio", "sv4cpio"},
    {"application/x-tex", "tex"},
    {"application/x-tcl", "tcl"},
    {"application/x-tar", "tar"},
    {"application/x-sv4crc", "sv4crc"},
    {"application/x-texinfo", "texinfo"},
    {"application/x-troff", "roff"},
    {"application/x-troff-man", "man"},
    {"application/x-troff-me", "me"},
    {"application/x-troff-ms", "ms"},
    {"application/x-ustar", "ustar"},
    {"application/x-wais-source", "src"},
    {"audio/basic", "au"},
    {"audio/x-aiff", "aiff"},
    {"audio/x-mpegurl", "m3u"},
    {"audio/x-pn-realaudio-plugin", "rpm"},
    {"audio/x-realaudio", "ra"},
    {"audio/x-wav", "wav"},
    {"chemical/x-pdb", "pdb"},
    {"image/tiff", "tiff"},
    {"image/vnd.djvu", "djvu"},
    {"image/vnd.wap.wbmp", "wbmp"},
    {"image/x-cmu-raster", "ras"},
    {"image/x-portable-anymap", "pnm"},
    {"image/x-portable-bitmap", "pbm"},
    {"image/x-portable-graymap", "pgm"},
    {"image/x-portable-pixmap", "ppm"},
    {"image/x-rgb", "rgb"},
    {"image/x-xbitmap", "xbm"},
    {"image/x-xpixmap", "xpm"},
    {"image/x-xwindowdump", "xwd"},
    {"model/iges", "iges"},
    {"model/mesh", "mesh"},
    {"model/vrml", "wrl"},
    {"text/richtext", "rtx"},
    {"text/rtf", "rtf"},
    {"text/sgml", "sgml"},
    {"text/tab-separated-values", "tsv"},
    {"text/vnd.wap.wml", "wml"},
    {"text/vnd.wap.wmlscript", "wmls"},
    {"text/x-setext", "etx"},
    {"video/quicktime", "mov"},
    {"video/vnd.mpegurl", "mxu"},
    {"/", "*"},
};

// ASCII only: the extension is GBK, whose lead and trail bytes a
// locale-aware tolower could change.
char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Longer than every key: such an extension cannot match.
constexpr size_t kLongestExtension = 16;

}  // namespace

// Lower-cases into a local buffer instead of touching the caller's view, then scans kTypeLines in
// order and returns the first row whose key equals the lowered text.
std::string_view ContentTypeLine(std::string_view extension, bool gbCharset) {
    // The length test also keeps the copy loop below inside the 16-byte buffer. For example, a
    // 17-character extension returns the octet-stream line without being copied or scanned.
    if (extension.empty() || extension.size() > kLongestExtension) return kOctet;
    // Zero-filled, but only the first extension.size() bytes are used to form the key.
    std::array<char, kLongestExtension> lower{};
    // Bytes outside 'A'..'Z' are copied unchanged, so a GBK extension keeps its exact bytes and
    // only matches a key that is byte-identical.
    for (size_t i = 0; i < extension.size(); ++i) {
        lower[i] = asciiLower(extension[i]);
    }
    // The key views the local buffer and lives only for this call. What is returned is always a
    // table line or one of the constants, never this key.
    const std::string_view key(lower.data(), extension.size());
    // Linear scan over the whole table. For example, "JPG" is lowered to "jpg", skips every
    // earlier row, and returns "Content-Type: image/jpeg".
    for (const TypeLine& entry : kTypeLines) {
        if (entry.extension == key) {
            // For example, "HTM" with gbCharset set lowers to "htm", finds the empty line, and
            // returns the line ending ";charset=gb2312". With the flag clear it returns plain
            // "Content-Type: text/html".
            if (entry.line.empty()) return gbCharset ? kHtmlGb : kHtmlPlain;
            return entry.line;
        }
    }
    // Reached for any non-empty extension of up to 16 bytes that matches no row, such as "xyz".
    return kOctet;
}

// Lowers the caller's own text in place before delegating, so the caller sees the lower-case form
// even when the result is the octet-stream fallback. This includes an extension too long to be
// looked up.
std::string_view ContentTypeLine(Text& extension, bool gbCharset) {
    for (char& c : extension) c = asciiLower(c);
    return ContentTypeLine(std::string_view(extension), gbCharset);
}

// Exact, case-sensitive comparison against the whole given text, and the first matching row wins.
// "audio/x-pn-realaudio" gives "rm", "text/plain" gives "text", and "application/octet-stream"
// gives "exe". A type with parameters, such as "text/html; charset=utf-8", matches nothing. The
// "/" row matches only the exact one-character text "/".
std::string_view ExtensionForType(std::string_view contentType) {
    for (const auto& [type, extension] : kExtensions) {
        if (type == contentType) return extension;
    }
    // Returned for every type missing from kExtensions, including an empty type and any variant in
    // case or spacing of a listed one.
    return "vrpt";
}

}  // namespace velmora
