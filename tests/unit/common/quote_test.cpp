// Quoting of text for messages: command-line errors and help screens, and peer-supplied
// names in the console log share one rule set.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/quote.h"

namespace {

struct Case {
  std::string in, out;
};

TEST(Quote, EscapesAsciiAndKeepsText) {
  const Case cases[] = {
      {"", "\"\""},
      {"bob", "\"bob\""},
      {"0.0.0.0:22", "\"0.0.0.0:22\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"a\"b\\c\n\t\x01\x7f", "\"a\\\"b\\\\c\\n\\t\\x01\\x7f\""},
      {std::string("n\n\t\0\x1b\x7f", 6), "\"n\\n\\t\\x00\\x1b\\x7f\""},
      {"\a\b\f\r\v'`", "\"\\a\\b\\f\\r\\v'`\""},
      {"h\xc3\xa9", "\"h\xc3\xa9\""},
      {"J\xc3\xbcrgen", "\"J\xc3\xbcrgen\""},
      {"\xe2\x82\xac \xf0\x9f\x99\x82", "\"\xe2\x82\xac \xf0\x9f\x99\x82\""},  // euro sign, emoji
      {"\xff", "\"\\xff\""},
      {"\xff\xc3", "\"\\xff\\xc3\""},
      {"\xc2\xa0\xe2\x80\x8b", "\"\\u00a0\\u200b\""},
      // Not UTF-8, byte by byte: overlong forms, a surrogate, beyond U+10FFFF, a cut sequence,
      // a stray continuation byte.
      {"\xc0\x80", "\"\\xc0\\x80\""},
      {"\xe0\x80\x80", "\"\\xe0\\x80\\x80\""},
      {"\xf0\x80\x80\x80", "\"\\xf0\\x80\\x80\\x80\""},
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
      {"\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},
      {"\xe2\x82", "\"\\xe2\\x82\""},
      {"\x80z", "\"\\x80z\""},
  };
  for (const auto& c : cases) EXPECT_EQ(wl::Quote(c.in), c.out) << c.out;
}

// The two quoting functions the command line and the SSH side used to have differed on the
// inputs below; each row gives the result kept and what the other one wrote.
TEST(Quote, RunesThatDoNotPrintAndBytesThatAreNotUtf8) {
  struct Row {
    std::string in, out;
    const char* before;  // what the copy that was dropped wrote
  };
  const Row rows[] = {
      // Valid characters that do not print: escaped by code point. The command line wrote the
      // C1 controls as two invalid-looking bytes and copied the rest as they are.
      {"\xc2\x80", "\"\\u0080\"", "cli: \"\\xc2\\x80\""},
      {"\xc2\x85", "\"\\u0085\"", "cli: \"\\xc2\\x85\""},
      {"\xc2\x9f", "\"\\u009f\"", "cli: \"\\xc2\\x9f\""},
      {"a\xc2\xa0" "b", "\"a\\u00a0b\"", "cli: copied"},  // no-break space
      {"\xc2\xad", "\"\\u00ad\"", "cli: copied"},         // soft hyphen
      {"\xe1\x9a\x80", "\"\\u1680\"", "cli: copied"},
      {"\xe1\xa0\x8e", "\"\\u180e\"", "cli: copied"},
      {"\xe2\x80\x80", "\"\\u2000\"", "cli: copied"},
      {"\xe2\x80\x8f", "\"\\u200f\"", "cli: copied"},
      {"\xe2\x80\xa8", "\"\\u2028\"", "cli: copied"},     // line separator
      {"\xe2\x80\xae", "\"\\u202e\"", "cli: copied"},     // right-to-left override
      {"\xe2\x81\x9f", "\"\\u205f\"", "cli: copied"},
      {"\xe2\x81\xaf", "\"\\u206f\"", "cli: copied"},
      {"\xe3\x80\x80", "\"\\u3000\"", "cli: copied"},
      {"\xee\x80\x80", "\"\\ue000\"", "cli: copied"},     // private use
      {"\xef\xa3\xbf", "\"\\uf8ff\"", "cli: copied"},
      {"\xef\xbb\xbf", "\"\\ufeff\"", "cli: copied"},     // byte order mark
      {"\xef\xbf\xb9", "\"\\ufff9\"", "cli: copied"},
      {"\xef\xbf\xbb", "\"\\ufffb\"", "cli: copied"},
      {"\xef\xbf\xbe", "\"\\ufffe\"", "cli: copied"},     // non-characters
      {"\xef\xbf\xbf", "\"\\uffff\"", "cli: copied"},
      {"\xf0\x9f\xbf\xbe", "\"\\U0001fffe\"", "cli: copied"},
      {"\xf3\xb0\x80\x80", "\"\\U000f0000\"", "cli: copied"},  // planes 15 and 16
      {"\xf4\x8f\xbf\xbf", "\"\\U0010ffff\"", "cli: copied"},
      // Their printable neighbours are copied by both.
      {"\xc2\xa1\xc2\xac\xc2\xae", "\"\xc2\xa1\xc2\xac\xc2\xae\"", "same"},
      {"\xe2\x80\x90\xe2\x80\xb0\xe2\x81\x9e\xe2\x81\xb0", "\"\xe2\x80\x90\xe2\x80\xb0\xe2\x81\x9e\xe2\x81\xb0\"", "same"},
      {"\xef\xa4\x80\xef\xbf\xbc\xef\xbf\xbd", "\"\xef\xa4\x80\xef\xbf\xbc\xef\xbf\xbd\"", "same"},
      {"\xf3\xaf\xbf\xbd", "\"\xf3\xaf\xbf\xbd\"", "same"},
      // Lead bytes F5..FF start no UTF-8 sequence: each byte is escaped. The SSH side read
      // them as the start of a three-byte character and copied the bytes into the log, or
      // wrote a character that was never sent.
      {"\xf5\x80\x80", "\"\\xf5\\x80\\x80\"", "ssh: copied"},
      {"\xf8\x88\x80", "\"\\xf8\\x88\\x80\"", "ssh: copied"},
      {"u\xfe\x87\x80", "\"u\\xfe\\x87\\x80\"", "ssh: \"u\\ue1c0\""},
      {"\xff\x96\x80", "\"\\xff\\x96\\x80\"", "ssh: \"\\uf580\""},
  };
  for (const auto& r : rows) EXPECT_EQ(wl::Quote(r.in), r.out) << r.out << " (before, " << r.before << ")";
}

// What the console writes of any text: the escapes of Quote without its quotes, so a peer's
// text cannot break its line or drive the terminal, and printable text is left alone.
TEST(Quote, EscapeForTheConsole) {
  const Case cases[] = {
      // Unchanged: printable ASCII (quotes and backslashes too) and printable UTF-8.
      {"", ""},
      {"> GET /docs/a.txt", "> GET /docs/a.txt"},
      {"a\"b\\c 'd' `e`", "a\"b\\c 'd' `e`"},
      {"C:\\data\\x: Access is denied.", "C:\\data\\x: Access is denied."},
      {"/J\xc3\xbcrgen/\xe2\x82\xac \xf0\x9f\x99\x82 \xe6\x97\xa5\xe6\x9c\xac", "/J\xc3\xbcrgen/\xe2\x82\xac \xf0\x9f\x99\x82 \xe6\x97\xa5\xe6\x9c\xac"},
      // A line of the client's choosing after a line feed or carriage return.
      {"/x\n< Object deleted", "/x\\n< Object deleted"},
      {"/x\r\n! Error: y", "/x\\r\\n! Error: y"},
      {"/x\r< Sending /y", "/x\\r< Sending /y"},
      // Terminal commands: CSI, OSC ended by BEL or by ST, a bare ESC, DEL, NUL, backspace.
      {"/a\x1b[2J\x1b[1;1H", "/a\\x1b[2J\\x1b[1;1H"},
      {"/a\x1b]0;owned\a", "/a\\x1b]0;owned\\a"},
      {"/a\x1b]8;;http://x\x1b\\", "/a\\x1b]8;;http://x\\x1b\\"},
      {"/a\x1b[39m", "/a\\x1b[39m"},
      {std::string("/a\0b\x7f\b\t\v\f", 9), "/a\\x00b\\x7f\\b\\t\\v\\f"},
      // C1 controls written as UTF-8 (CSI U+009B, OSC U+009D, NEL U+0085) and as single bytes.
      {"/a\xc2\x9b" "2J\xc2\x9d" "0;t\xc2\x85", "/a\\u009b2J\\u009d0;t\\u0085"},
      {"/a\x9b" "2J\x9d", "/a\\x9b2J\\x9d"},
      // Bytes that are not UTF-8, line and paragraph separators, a right-to-left override.
      {"/\xff\xfe\xc3", "/\\xff\\xfe\\xc3"},
      {"/a\xe2\x80\xa8" "b\xe2\x80\xa9" "c\xe2\x80\xae" "d", "/a\\u2028b\\u2029c\\u202ed"},
  };
  for (const auto& c : cases) EXPECT_EQ(wl::Escape(c.in), c.out) << c.out;
  // Between the quotes of Quote, the same escapes.
  for (const auto& c : cases) {
    if (c.in.find_first_of("\"\\") == std::string::npos) {
      EXPECT_EQ(wl::Quote(c.in), "\"" + c.out + "\"");
    }
  }
}

TEST(Quote, LetterAndWordList) {
  EXPECT_EQ(wl::QuoteLetter('p'), "'p'");
  EXPECT_EQ(wl::QuoteLetter('\''), "'\\''");
  EXPECT_EQ(wl::QuoteLetter('"'), "'\"'");
  EXPECT_EQ(wl::QuoteLetter('\0'), "'\\x00'");
  EXPECT_EQ(wl::QuoteLetter('\xc3'), "'\\xc3'");
  EXPECT_EQ(wl::QuoteWordList({"foo"}), "[`foo`]");
  EXPECT_EQ(wl::QuoteWordList({"a b", "", "x`y", "t\tab"}), "[`a b` `` \"x`y\" \"t\\tab\"]");
  EXPECT_EQ(wl::QuoteWordList({}), "[]");
  // Back quotes hold any valid text without controls, hidden characters included; controls
  // (C1 too) and invalid bytes need the escapes of double quotes.
  EXPECT_EQ(wl::QuoteWordList({"h\xc3\xa9", "a\xc2\xa0" "b", "\"q\""}), "[`h\xc3\xa9` `a\xc2\xa0" "b` `\"q\"`]");
  EXPECT_EQ(wl::QuoteWordList({"\x7f", "c\xc2\x85", "\xff"}), "[\"\\x7f\" \"c\\u0085\" \"\\xff\"]");
}

}  // namespace
