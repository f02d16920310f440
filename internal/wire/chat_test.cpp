/*
 * Tests the chat cleaning in ChatText against a table of named cases, one parameterised test per
 * case, covering line-feed runs, tabs and other controls, bidi overrides, invalid UTF-8, Unicode
 * trimming and the 1,000-character cut. It then checks that NeueChatMsg stamps the local hour and
 * minute, that ChatAnhaengen keeps only the newest 200 messages in order, and that both to_json
 * overloads write the keys von, text and zeit.
 */
#include "wire/chat.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace wire {
namespace {

using namespace std::string_literals;

// Builds long multi-byte inputs for the length cases; for example, Rep("ä", 1500) is 3,000 bytes
// but 1,500 characters, so it shows that the cut counts characters.
std::string Rep(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The name also becomes the test name through the instantiation's name generator, so each name
// must be unique and made only of letters, digits and underscores.
struct ChatCase {
  std::string name;
  std::string in;
  std::string want;
};
// A case prints as its name, in test lists and failures alike.
void PrintTo(const ChatCase& c, std::ostream* os) { *os << c.name; }

class ChatTextTest : public ::testing::TestWithParam<ChatCase> {};

TEST_P(ChatTextTest, Cleans) { EXPECT_EQ(ChatText(GetParam().in), GetParam().want); }

// Traces: in NULInsideRun the NUL is dropped without ending the LF run, so five LFs count as one
// run and three remain. In CutCountsLeadingSpaces the 10 spaces use up 10 of the 1,000 written
// characters, and trimming then leaves 990 x. In DroppedDoNotCount the 999 x, \x01 and U+202E
// leave the count at 999, and the first LF becomes the 1,000th. The next LF stops the loop, and
// trimming removes that LF.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChatTextTest,
    ::testing::Values(
        ChatCase{"Plain", "Guten Tag, der Wagen steht bereit.", "Guten Tag, der Wagen steht bereit."},
        ChatCase{"Umlauts", "Grüße aus München – 20 €", "Grüße aus München – 20 €"},
        ChatCase{"Empty", "", ""},
        // Line feeds: at most three in a row.
        ChatCase{"FiveLFs", "a\n\n\n\n\nb", "a\n\n\nb"},
        ChatCase{"NULInsideRun", "a\n\0\n\n\nb"s, "a\n\n\nb"},
        ChatCase{"SeparatorInsideRun", "a\n\n\u2028\n\nb", "a\n\n\nb"},
        ChatCase{"TabEndsRun", "a\n\n\n\t\n\n\nb", "a\n\n\n \n\n\nb"},
        ChatCase{"LetterEndsRun", "a\n\n\nb\n\n\nc", "a\n\n\nb\n\n\nc"},
        ChatCase{"CRLF", "a\r\nb", "a\nb"},
        ChatCase{"CRLFRun", "a\r\n\r\n\r\n\r\n\r\nb", "a\n\n\nb"},
        ChatCase{"LoneCR", "a\rb", "ab"},
        // Tabs and other controls.
        ChatCase{"Tab", "a\tb", "a b"},
        ChatCase{"TabsAtEnds", "\ta b\t", "a b"},
        ChatCase{"C0AndDEL", "a\x01\x1b[31mb\x7f"s, "a[31mb"},
        ChatCase{"C1", "a\u0085b\u009Fc", "abc"},
        ChatCase{"OnlyControlsAndSpace", "\x01\t \n\u2028\u2029\r\n\u00A0\u3000\x7f"s, ""},
        // Bidi: the overrides go, the marks stay.
        ChatCase{"RLO", "abc\u202Edef", "abcdef"},
        ChatCase{"LRO", "\u202Dabc", "abc"},
        ChatCase{"RLMStays", "abc\u200Fdef", "abc\u200Fdef"},
        ChatCase{"EmbeddingsAndIsolatesStay", "\u202Aa\u202Cb\u2066c\u2069", "\u202Aa\u202Cb\u2066c\u2069"},
        // Invalid UTF-8 is removed without a trace.
        ChatCase{"FF", "a\xFF" "b", "ab"},
        ChatCase{"Truncated", "a\xE2\x82" "b", "ab"},
        ChatCase{"TruncatedAtEnd", "ab\xF0\x9F\x98", "ab"},
        ChatCase{"LoneContinuation", "a\x80\xBF" "b", "ab"},
        ChatCase{"Overlong", "a\xC0\xAF\xE0\x80\xAF" "b", "ab"},
        ChatCase{"Surrogate", "a\xED\xA0\x80" "b", "ab"},
        ChatCase{"AboveMax", "a\xF4\x90\x80\x80" "b", "ab"},
        ChatCase{"InvalidThenValid", "\xE2\x82\xE2\x82\xAC", "€"},
        ChatCase{"FourByteKept", "ok \xF0\x9F\x91\x8D", "ok 👍"},
        ChatCase{"InvalidBetweenCRAndLF", "a\r\xFF\nb", "a\nb"},
        // Trimming: Unicode white space, but not every invisible character.
        ChatCase{"UnicodeSpaceTrimmed", "\u00A0\u1680\u2000\u200A x \u202F\u205F\u3000", "x"},
        ChatCase{"InnerSpaceKept", "a  \u3000 b", "a  \u3000 b"},
        ChatCase{"ZeroWidthSpaceIsNoWhiteSpace", "\u200Bx", "\u200Bx"},
        // Length: 1,000 characters written, counted before trimming.
        ChatCase{"Cut", std::string(1500, 'x'), std::string(1000, 'x')},
        ChatCase{"CutCountsLeadingSpaces", std::string(10, ' ') + std::string(1000, 'x'), std::string(990, 'x')},
        ChatCase{"CutCountsCharactersNotBytes", Rep("ä", 1500), Rep("ä", 1000)},
        ChatCase{"CutCountsTabAsSpace", std::string(999, 'x') + "\ty", std::string(999, 'x')},
        ChatCase{"DroppedDoNotCount", std::string(999, 'x') + "\x01\u202E\n\n\n\ny", std::string(999, 'x')},
        ChatCase{"DroppedBeforeCutDoNotCount", "\x01\x02" + std::string(1000, 'x'), std::string(1000, 'x')}),
    [](const auto& info) { return info.param.name; });

// The clock is read before and after the call, so a minute that turns over during the call still
// matches one of the two readings.
TEST(NeueChatMsg, StampsLocalHourAndMinute) {
  auto now = [] {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[8];
    std::strftime(buf, sizeof buf, "%H:%M", &tm);
    return std::string(buf);
  };
  const std::string before = now();
  ChatMsg m = NeueChatMsg("kunde", "Hallo");
  const std::string after = now();
  EXPECT_EQ(m.Von, "kunde");
  EXPECT_EQ(m.Text, "Hallo");
  EXPECT_TRUE(m.Zeit == before || m.Zeit == after) << m.Zeit;
  ASSERT_EQ(m.Zeit.size(), 5u);
  EXPECT_EQ(m.Zeit[2], ':');
}

// Each of the 201 appends checks the size, min(i, 200), and checks that the newest message is
// last. The 201st append pushes out "1", which leaves "2" at the front and i + 2 at index i.
TEST(ChatAnhaengen, KeepsTheNewest200InOrder) {
  std::vector<ChatMsg> h;
  for (int i = 1; i <= 201; ++i) {
    h = ChatAnhaengen(std::move(h), ChatMsg{"kunde", std::to_string(i), "12:00"});
    ASSERT_EQ(h.size(), std::min<std::size_t>(i, kChatHistory));
    EXPECT_EQ(h.back().Text, std::to_string(i));
  }
  EXPECT_EQ(h.front().Text, "2");
  for (std::size_t i = 0; i < h.size(); ++i) EXPECT_EQ(h[i].Text, std::to_string(i + 2));
}

// ordered_json keeps insertion order, so the dump shows the key order and the escaped quotes
// exactly. The plain json is compared as an object, where key order does not matter.
TEST(ChatMsg, JSONKeysInOrder) {
  const ChatMsg m{"werkstatt", "Ich sehe \"das\" Auto", "09:05"};
  EXPECT_EQ(nlohmann::ordered_json(m).dump(), R"({"von":"werkstatt","text":"Ich sehe \"das\" Auto","zeit":"09:05"})");
  const nlohmann::json j = m;
  EXPECT_EQ(j, (nlohmann::json{{"von", "werkstatt"}, {"text", "Ich sehe \"das\" Auto"}, {"zeit", "09:05"}}));
}

}  // namespace
}  // namespace wire
