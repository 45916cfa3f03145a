// Escaping for URLs and HTML, the hexadecimal form of hashes, and ASCII lower case.
// All texts are byte strings; letters and digits are the ASCII ones only.
#pragma once

#include <string>
#include <string_view>

namespace ostrel {

// Query values and form data: letters, digits and ! ' ( ) * - . _ ~ are copied, a space
// becomes "+", every other byte "%XX" (upper-case hexadecimal).
std::string urlEncodeForm(std::string_view bytes);
// The same escaping, appended to `out`. The result holds no character that HTML treats
// specially, so it goes into an attribute as it is.
void appendUrlEncoded(std::string& out, std::string_view bytes);

// Info hashes in links: letters and digits are copied, every other byte becomes "%XX".
std::string urlEncodeStrict(std::string_view bytes);

// "+" becomes a space and "%XX" (either case) the byte it spells. A "%" whose next two
// characters are not both hexadecimal is copied as it is and the walk goes on after it. A "%"
// with fewer than two characters after it ends the decoding (logged); the result is what was
// decoded up to there.
std::string urlDecode(std::string_view bytes);
// The same decoding without a copy when there is nothing to decode: the result is `text`
// itself, or a view of `buffer`, which is reused from call to call.
std::string_view urlDecodeInto(std::string_view text, std::string& buffer);

// "<", ">", "&" and the double quote become entities; a line feed, or a carriage return with
// the line feed right after it, becomes "<br>". Everything else is copied.
std::string htmlEscape(std::string_view text);
// The same escaping, appended to `out`.
void appendHtmlEscaped(std::string& out, std::string_view text);

// A 20-byte hash as 40 lower-case hexadecimal digits; "error" (logged) for any other length.
std::string hashToHex(std::string_view hash);
// The same, appended to `out`.
void appendHashHex(std::string& out, std::string_view hash);

// 40 hexadecimal digits (either case) as the 20 bytes they spell; empty (logged) for any other
// length or for a character that is not hexadecimal.
std::string hexToHash(std::string_view hex);

// ASCII upper-case letters to lower case; other bytes unchanged.
std::string toLower(std::string_view text);

}  // namespace ostrel
