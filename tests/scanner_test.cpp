#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <random>

#include "fake_page.h"

namespace {

using namespace std::string_literals;
using TitleList = std::vector<std::string>;

const std::string M(kThreadLinkMarker);

std::string filler(std::size_t n, char c = 'x') { return std::string(n, c); }

std::string utf16le(std::string_view ascii) {
  std::string out;
  for (char c : ascii) out += c, out += '\0';
  return out;
}

struct TitleCase {
  const char* name;
  std::string piece;
  std::optional<std::string> title;
};
void PrintTo(const TitleCase& c, std::ostream* os) { *os << c.name; }

class FindThreadTitle : public testing::TestWithParam<TitleCase> {};

TEST_P(FindThreadTitle, YieldsTheAnchorTextOfTheFirstLink) {
  const TitleCase& c = GetParam();
  std::optional<std::string_view> got = find_thread_title(c.piece);
  ASSERT_EQ(got.has_value(), c.title.has_value());
  if (got) {
    EXPECT_EQ(std::string(*got), *c.title);
  }
}

const TitleCase kTitleCases[] = {
    {"PlainLink", "<td>" + M + "101\">First steps</a></td>\n", "First steps"},
    {"BoldTitleKeepsItsTags", M + "102\"><b>Read me</b></a>\n", "<b>Read me</b>"},
    {"FurtherAttributes", M + "103\" id=\"thread_title_103\" class=\"t\">Attrs</a>\n", "Attrs"},
    {"EmptyAnchorText", M + "104\"></a>\n", ""},
    {"OnlyTheFirstOfTwoLinks", M + "105\">One</a> " + M + "106\">Two</a>\n", "One"},
    {"BlanksEntitiesAndHighBytesPassThrough", M + "107\">  Caf&eacute; 100% \xc3\xa9\xff </a>",
     "  Caf&eacute; 100% \xc3\xa9\xff "},
    {"TagEndInsideTheHref", M + "108&x=>\">T</a>", "\">T"},
    {"NoLineFeedNeeded", M + "109\">Last</a>", "Last"},
    {"ViewMarkerAfterTheLink", M + "110\">Seen</a> <span><a href=\"x\">View</a></span>\n", std::nullopt},
    {"ViewMarkerBeforeTheLink", "<span><a href=x>View</a></span>" + M + "111\">Seen</a>\n", std::nullopt},
    {"OnlyTheViewMarker", "<span><a href=x>View</a></span>\n", std::nullopt},
    {"NoLink", "<tr><td>nothing here</td></tr>\n", std::nullopt},
    {"EmptyPiece", "", std::nullopt},
    {"CapitalTag", "<A href=\"showthread.php?t=1\">Caps</a>\n", std::nullopt},
    {"CapitalAttribute", "<a HREF=\"showthread.php?t=1\">Caps</a>\n", std::nullopt},
    {"SingleQuotes", "<a href='showthread.php?t=1'>Quoted</a>\n", std::nullopt},
    {"AttributeBeforeHref", "<a class=\"t\" href=\"showthread.php?t=1\">Late</a>\n", std::nullopt},
    {"LeadingSlash", "<a href=\"/showthread.php?t=1\">Rooted</a>\n", std::nullopt},
    {"FolderInFront", "<a href=\"forum/showthread.php?t=1\">Nested</a>\n", std::nullopt},
    {"SixteenBitText", utf16le(M + "1\">Wide</a>\n"), std::nullopt},
    {"NulBeforeTheLinkHidesIt", "ab\0"s + M + "1\">Hidden</a>\n", std::nullopt},
    {"NulInsideTheTitleHidesTheLinkEnd", M + "1\">Cut\0 off</a>\n"s, std::nullopt},
    {"NulAfterTheLinkIsHarmless", M + "1\">Kept</a>\0junk\n"s, "Kept"},
    {"NulHidesTheViewMarker", M + "1\">Kept</a>\0>View</a></span>\n"s, "Kept"},
    {"NoTagEnd", M + "1\" class=\"broken\n", std::nullopt},
    {"NoLinkEnd", M + "1\">Broken over two lines\n", std::nullopt},
    {"MarkerCutShort", "<a href=\"showthread.php?t\">No</a>\n", std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Cases, FindThreadTitle, testing::ValuesIn(kTitleCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The plain reader's pieces, as strings.
std::vector<std::string> pieces_of(std::string_view bytes, std::size_t block) {
  FakePage page{bytes, block};
  PlainReader reader;
  reader.source = fake_source(page);
  std::vector<std::string> pieces;
  char line[kLineBufferSize];
  while (std::size_t n = read_line_piece(reader, line)) {
    EXPECT_EQ(line[n], '\0');
    pieces.emplace_back(line, n);
  }
  return pieces;
}

struct PieceCase {
  const char* name;
  std::string page;
  std::vector<std::string> pieces;
};
void PrintTo(const PieceCase& c, std::ostream* os) { *os << c.name; }

class ReadLinePiece : public testing::TestWithParam<PieceCase> {};

TEST_P(ReadLinePiece, CutsTextModeBytesIntoPieces) {
  for (std::size_t block : {1, 3, 4096}) {
    SCOPED_TRACE(block);
    EXPECT_EQ(pieces_of(GetParam().page, block), GetParam().pieces);
  }
}

const PieceCase kPieceCases[] = {
    {"EmptyPage", "", {}},
    {"CrLfLinesLoseTheirCr", "one\r\ntwo\r\n", {"one\n", "two\n"}},
    {"EveryCrIsDropped", "a\rb\r\r\nc\r", {"ab\n", "c"}},
    {"LastPieceWithoutLineFeed", "one\ntwo", {"one\n", "two"}},
    {"EmptyLines", "\n\n", {"\n", "\n"}},
    {"CtrlZEndsThePage", "one\ntw\x1ao\nthree\n", {"one\n", "tw"}},
    {"CtrlZFirst",
     "\x1a"
     "one\n",
     {}},
    {"NulIsKept", "a\0b\n"s, {"a\0b\n"s}},
    {"LineOfLimitMinusOne", filler(2046) + "\n", {filler(2046) + "\n"}},
    {"LineOfExactlyTheLimit", filler(2047) + "\n", {filler(2047), "\n"}},
    {"LineOneOverTheLimit", filler(2048) + "\n", {filler(2047), "x\n"}},
    {"CrsDoNotCountTowardsTheLimit", "\r" + filler(2046) + "\r\r\n", {filler(2046) + "\n"}},
    {"LineOverTwiceTheLimit", filler(4100) + "\n", {filler(2047), filler(2047), filler(6) + "\n"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, ReadLinePiece, testing::ValuesIn(kPieceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Where the first block read into a 64 KiB buffer ends, where the kernel's
// first chunk ends, and lines that fill a page up to a given offset, so
// that a case can put a marker across either end.
constexpr std::size_t kFirstBlock = block_for(std::size_t{1} << 16);
constexpr std::size_t kChunkBytes = kChunkWords * kWordBytes;
std::string lines_up_to(std::size_t offset) {
  std::string s;
  while (s.size() + 100 < offset) s += filler(98) + "\r\n";
  return s + filler(offset - s.size() - 2) + "\r\n";
}

struct PageCase {
  const char* name;
  std::string page;
  TitleList titles;
};
void PrintTo(const PageCase& c, std::ostream* os) { *os << c.name; }

class PageTitles : public testing::TestWithParam<PageCase> {};

// Both readers must find the same titles; block capacity and read size
// move the block boundaries across the page.
TEST_P(PageTitles, EveryReaderFindsTheTitlesOfEachPiece) {
  const PageCase& c = GetParam();
  for (std::size_t block : {1, 5, 4096, 1 << 20}) {
    SCOPED_TRACE(block);
    EXPECT_EQ(titles_by_pieces({c.page, block}), c.titles);
    for (std::size_t capacity : {kMinScanBuffer, kMinScanBuffer + 1000, std::size_t{1} << 16})
      EXPECT_EQ(titles_by_blocks({c.page, block}, capacity), c.titles) << "capacity " << capacity;
  }
  EXPECT_EQ(file_run(c.page).titles, c.titles);
}

std::string link(const std::string& title) { return M + "9\">" + title + "</a>"; }

const PageCase kPageCases[] = {
    {"OnePerLine", link("A") + "\r\n" + link("B") + "\r\n<br>\r\n" + link("C"), {"A", "B", "C"}},
    {"ViewLinesUseNoNumber", link("A") + " <span><a>View</a></span>\r\n" + link("B") + "\r\n", {"B"}},
    {"ViewLinkWithoutItsSpanIsNoView", link("A") + " <a href=\"x\">View</a>\r\n", {"A"}},
    {"CrInsideTheTitleIsDropped", link("Fir\rst") + "\r\n", {"First"}},
    {"CrInsideTheMarkerIsDropped", "<a hr\ref=\"showthread.php?t=1\">Joined</a>\n", {"Joined"}},
    {"LinkAfterCtrlZIsNeverSeen", link("A") + "\n\x1a" + link("B") + "\n", {"A"}},
    {"NulBeforeTheLink", "\0"s + link("A") + "\n" + link("B") + "\n", {"B"}},
    {"LinkInEachOfThreePieces",
     link("A") + filler(2047 - link("A").size()) + link("B") + filler(2047 - link("B").size()) + link("C") +
         "\n",
     {"A", "B", "C"}},
    {"MarkerAcrossAPieceBoundaryIsLost", filler(2040) + link("Lost") + "\n" + link("Next") + "\n", {"Next"}},
    {"TitleCutByThePieceBoundaryIsLost", filler(2047 - M.size() - 6) + link("Cut") + "\n", {}},
    {"LinkEndingExactlyAtTheLimit", filler(2047 - link("Fits").size()) + link("Fits") + "\n", {"Fits"}},
    {"ViewMarkerInAnotherPieceDoesNotHide",
     link("A") + filler(2047 - link("A").size()) + ">View</a></span>\n",
     {"A"}},
    {"LongLineWithoutLineFeedAtTheEnd", filler(5000) + link("End"), {"End"}},
    {"OnlyFirstLinkOfAPiece", link("A") + link("B") + "\n" + link("C") + "\n", {"A", "C"}},
    {"MarkerAcrossABlockEnd",
     lines_up_to(kFirstBlock - 10) + link("Across") + "\r\n" + link("After"),
     {"Across", "After"}},
    {"PairAcrossABlockEnd",
     lines_up_to(kFirstBlock - 24) + link("Across") + "\r\n" + link("After"),
     {"Across", "After"}},
    {"TitleAcrossABlockEnd",
     lines_up_to(kFirstBlock - 30) + link("Across the end") + "\r\n",
     {"Across the end"}},
    {"ViewAcrossABlockEnd",
     lines_up_to(kFirstBlock - 20) + link("Hidden") + ">View</a></span>\r\n" + link("After"),
     {"After"}},
    {"StrayCrInASecondBlock",
     lines_up_to(kFirstBlock + 100) + link("Fir\rst") + "\r\n" + link("B"),
     {"First", "B"}},
    {"CtrlZInASecondBlock", lines_up_to(kFirstBlock + 5000) + link("A") + "\n\x1a" + link("B") + "\n", {"A"}},
    // A stray CR as the last byte of a chunk, inside a title: it must go
    // before the chunk is walked, since the next chunk's marks come too
    // late for it.
    {"StrayCrAsAChunksLastByte",
     lines_up_to(kChunkBytes - 1 - (M + "9\">Fir").size()) + link("Fir\rst") + "\n",
     {"First"}},
    {"StrayCrJustBeforeAChunk",
     lines_up_to(kChunkBytes - (M + "9\">Fir").size()) + link("Fir\rst") + "\n",
     {"First"}},
    // A CR before a line feed across a chunk's end is no stray one.
    {"CrLfAcrossAChunksEnd", lines_up_to(kChunkBytes - 1) + "\r\n" + link("After") + "\n", {"After"}},
    {"CrAtThePagesEnd", link("A") + "\n" + link("B") + "\r", {"A", "B"}},
    // The Ctrl-Z and the title's link end in one word: the
    // marks after the Ctrl-Z must not count.
    {"CtrlZInsideATitle", link("Cut\x1a short") + "\n" + filler(300) + "\n", {}},
    // Nor a NUL there, which would stretch the piece past the page's end.
    {"CtrlZInsideATitleBeforeANul", link("Cut\x1a short") + "\0\n"s + filler(300) + "\n", {}},
    // A stray CR inside a marker that starts near a chunk's end, the CR
    // itself just past that end, where the kernel still looks for "?t".
    {"CrInsideAMarkerJustPastAChunk",
     lines_up_to(kChunkBytes - 10) + "<a href=\"sho\rwthread.php?t=1\">Found</a>\r\n" + link("Next") + "\r\n",
     {"Found", "Next"}},
    // The same with the CR between the pair's two bytes, the last byte
    // the kernel looks at for a marker that starts at the chunk's end.
    {"CrInsideTheMarkersPairJustPastAChunk",
     lines_up_to(kChunkBytes - 1) + "<a href=\"showthread.php?\rt=1\">Found</a>\r\n" + link("Next") + "\r\n",
     {"Found", "Next"}},
    // A stray CR inside a view-link marker whose pair is in a chunk and the
    // CR just past it: the walk looks on to the marker's end, so the CR
    // must go before the chunk is walked.
    {"StrayCrInAViewJustPastAChunk",
     lines_up_to(kChunkBytes - 45) + link("Hidden") + ">View</a></\r\r\rspan>\r\n" + link("Next") + "\r\n",
     {"Next"}},
    {"CrInsideAViewMarkerJustPastAChunk",
     lines_up_to(kChunkBytes - 100) + link("Hidden") + filler(99 - link("Hidden").size()) +
         ">\rView</a></span>\r\n" + link("Next") + "\r\n",
     {"Next"}},
    {"NulHidesTheViewMarker", link("Kept") + "\0>View</a></span>\n"s, {"Kept"}},
    {"NulInsideTheTitleHidesTheLinkEnd", link("Cut\0 off"s) + "\n" + link("Next") + "\n", {"Next"}},
    // Where the length limit cuts a line depends on where the line starts:
    // here after a line feed that is the last byte of a word without
    // events, and after one in a word with a link.
    {"LinkEndingAtTheLimitAfterALineThatEndsAWord",
     filler(63) + "\n" + filler(2047 - link("Fits").size()) + link("Fits") + "\n",
     {"Fits"}},
    {"LinkOneOverTheLimitAfterALineThatEndsAWord",
     filler(63) + "\n" + filler(2048 - link("Cut").size()) + link("Cut") + "\n",
     {}},
    {"LinkEndingAtTheLimitAfterALinkLine",
     link("A") + "\n" + filler(2047 - link("B").size()) + link("B") + "\n",
     {"A", "B"}},
    {"LinkOneOverTheLimitAfterALinkLine",
     link("A") + "\n" + filler(2048 - link("Cut").size()) + link("Cut") + "\n",
     {"A"}},
    // A further link in a piece changes nothing, and a NUL after it still
    // hides the first link's end: a NUL in the same word as the further
    // link's "?t", and one words after it (with a line after them, so that
    // a walk over many words at once takes both).
    {"NulAfterAFurtherLinkHidesTheLinkEnd",
     M + "1\">A " + M + "2\">B\0</a>\n"s + link("Next") + "\n",
     {"Next"}},
    {"NulWordsAfterAFurtherLinkHidesTheLinkEnd",
     M + "1\">A " + filler(100) + M + "2\">B" + filler(100) + "\0</a>\n"s + link("Next") + "\n" +
         filler(100) + "\n",
     {"Next"}},
    // A piece that a NUL hides ends at the length limit like any other:
    // the link that starts the next piece counts. The NUL comes before any
    // link, or after one, cutting its title.
    {"NulHidesAPieceThatTheLimitEnds", "\0"s + filler(2046) + link("Next") + "\n", {"Next"}},
    {"NulCutsATitleInAPieceThatTheLimitEnds",
     link("Cut\0 off"s) + filler(2047 - link("Cut\0 off"s).size()) + link("Next") + "\n",
     {"Next"}},
    // A long line's pieces are cut from where it starts, after a line feed
    // that is the last one of the page's first 4096 bytes, in their last
    // 64, with no mark after it there. The link, at 6120, lies whole in
    // the line's second piece, [6098, 8145), and across 6141, where the
    // pieces of a line from the page's start would be cut. (The walk goes
    // over the marks 64 words at a time, and finds that line feed looking
    // back from the very end of the first 64.)
    {"LineFeedInTheLastWordOfAStretch",
     filler(4050) + "\n" + filler(6120 - 4051) + link("Found") + "\n",
     {"Found"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, PageTitles, testing::ValuesIn(kPageCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The walk alone, driven by marks made by hand. The kernel's events are
// candidates; the walk must confirm each, take nothing that is not marked,
// and keep its piece from one call to the next.
struct WalkCase {
  const char* name;
  std::string text;                 // the page; its line feeds are marked as they stand
  std::vector<std::size_t> events;  // the bytes marked as events, by hand
  std::size_t words_per_call;       // how the marks are cut into calls
  TitleList titles;
};
void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }

// The marks of words [at, at + n) as a kernel gives them, with their
// summaries.
ChunkMarks chunk_marks(const std::vector<std::uint64_t>& lf, const std::vector<std::uint64_t>& ev,
                       std::size_t at, std::size_t n) {
  ChunkMarks m{};
  for (std::size_t i = 0; i < n; ++i) {
    m.lf[i] = lf[at + i];
    m.ev[i] = ev[at + i];
    m.lf_words[i / 64] |= std::uint64_t{m.lf[i] != 0} << (i % 64);
    m.ev_words[i / 64] |= std::uint64_t{m.ev[i] != 0} << (i % 64);
  }
  return m;
}

TitleList walk_by_hand(const WalkCase& c) {
  const std::size_t words = (c.text.size() + 63) / 64;
  std::string bytes(64, '\0');  // the walk may look before its marks
  bytes += c.text;
  bytes.resize(bytes.size() + 64 * words - c.text.size() + 64, '\0');
  const char* page = bytes.data() + 64;
  std::vector<std::uint64_t> lf(words), ev(words);
  for (std::size_t i = 0; i < c.text.size(); ++i)
    if (c.text[i] == '\n') lf[i / 64] |= std::uint64_t{1} << (i % 64);
  for (std::size_t x : c.events) ev[x / 64] |= std::uint64_t{1} << (x % 64);
  TitleList found;
  Piece piece;
  for (std::size_t at = 0; at < words; at += c.words_per_call) {
    const std::size_t n = std::min(c.words_per_call, words - at);
    Titles titles;
    const bool last = at + n == words;
    const ChunkMarks marks = chunk_marks(lf, ev, at, n);
    walk({page, static_cast<std::int64_t>(64 * at), n, marks, best_kernel()->title,
          last ? static_cast<std::int64_t>(c.text.size()) : kNoEnd},
         piece, titles);
    for (std::size_t i = 0; i < titles.count; ++i) found.emplace_back(titles.title[i]);
  }
  return found;
}

// Where the pair of a link made by link() ends, from the link's start.
constexpr std::size_t kPair = kLinkPairEnd;
std::vector<std::size_t> every_byte(std::size_t n) {
  std::vector<std::size_t> all;
  for (std::size_t x = 1; x < n; ++x) all.push_back(x);
  return all;
}

class Walk : public testing::TestWithParam<WalkCase> {};

TEST_P(Walk, ConfirmsWhatIsMarkedAndTakesNothingElse) {
  EXPECT_EQ(walk_by_hand(GetParam()), GetParam().titles);
}

const WalkCase kWalkCases[] = {
    {"MarkedPairYieldsItsTitle", link("A") + "\n", {kPair}, 1, {"A"}},
    {"UnmarkedLinkIsNotSeen", link("A") + "\n", {}, 1, {}},
    {"EveryByteMarked", "<b>text?V</b> " + link("A") + " >t\n", every_byte(60), 1, {"A"}},
    {"PairWithoutItsMarkerIsNothing", filler(24) + "<a href=\"x.php?t=1\">A</a>\n", {24 + 15}, 1, {}},
    {"MarkedViewHides", link("A") + " >View</a></span>\n", {kPair, link("A").size() + 2}, 1, {}},
    {"UnmarkedViewIsNotSeen", link("A") + " >View</a></span>\n", {kPair}, 1, {"A"}},
    {"MarkedNulHidesTheLink", "x\0"s + link("A") + "\n", {1, 2 + kPair}, 1, {}},
    {"NulAfterTheTitleHidesNothing", link("A") + "\0x\n"s, {kPair, link("A").size()}, 1, {"A"}},
    {"NulsHideTheRestOfTheirPieceOnly",
     std::string(100, '\0') + link("A") + "\n" + link("B") + "\n",
     every_byte(100 + 2 * link("A").size() + 2),
     1,
     {"B"}},
    // A link in the first call's words, its piece's end in the next call's.
    {"PieceCarriesAcrossCalls", link("Across") + filler(100) + "\n", {kPair}, 1, {"Across"}},
    // Pieces that the length limit ends in words the walk skips: the third
    // piece's link counts, one across the first piece's end does not.
    {"LengthLimitInSkippedWords",
     filler(2040) + link("Split") + filler(2047 * 2 - 2040 - link("Split").size()) + link("Third") + "\n",
     {2040 + kPair, 2047 * 2 + kPair},
     4,
     {"Third"}},
    // A call whose words hold no mark at all still moves the piece on to
    // where the length limit has ended the last one before them.
    {"LimitMovesOnInACallWithoutMarks", filler(3000) + link("A") + "\n", {3000 + kPair}, 40, {"A"}},
    // While a link waits, the walk passes over words whose only events are
    // further links' pairs, four words at a time and one at a time, and
    // stops at any other: a view far on still hides the first link, whether
    // the line ends words after it or in the next word.
    {"FurtherLinksThenAViewHides",
     link("A") + filler(300) + link("B") + filler(300) + link("C") + filler(400) + " >View</a></span>" +
         filler(400) + "\n",
     {kPair, link("A").size() + 300 + kPair, 2 * link("A").size() + 600 + kPair,
      3 * link("A").size() + 1000 + 2},
     32,
     {}},
    {"FurtherLinksThenAViewJustBeforeTheEnd",
     link("A") + filler(300) + link("B") + filler(300) + link("C") + filler(400) + " >View</a></span>" +
         filler(70) + "\n",
     {kPair, link("A").size() + 300 + kPair, 2 * link("A").size() + 600 + kPair,
      3 * link("A").size() + 1000 + 2},
     32,
     {}},
    {"FurtherLinksLeaveTheFirst",
     link("A") + filler(300) + link("B") + filler(300) + link("C") + filler(400) + "\n",
     {kPair, link("A").size() + 300 + kPair, 2 * link("A").size() + 600 + kPair},
     32,
     {"A"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, Walk, testing::ValuesIn(kWalkCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReadError, BothReadersStopAndReportIt) {
  std::string page;
  for (int i = 0; i < 100; ++i) page += link("T" + std::to_string(i)) + "\r\n";
  std::size_t fail_at = page.size() / 2;
  FakePage faulty{page, 4096, fail_at, 5};
  os::Error plain_error = 0, block_error = 0;
  TitleList plain = titles_by_pieces(faulty, &plain_error);
  TitleList blocks = titles_by_blocks(faulty, kMinScanBuffer, &block_error);
  EXPECT_EQ(plain_error, 5);
  EXPECT_EQ(block_error, 5);
  EXPECT_EQ(plain, blocks);
  EXPECT_GT(plain.size(), 10u);
  EXPECT_LT(plain.size(), 60u);
}

std::vector<KernelInfo> kernels() {
  std::size_t count = 0;
  const KernelInfo* list = available_kernels(&count);
  return {list, list + count};
}

// The kernel's contract, a byte at a time. p[-1] is the byte before the
// first word.
struct KernelMarks {
  std::vector<std::uint64_t> lf, ev, lf_words, ev_words;
  bool odd = false;
  bool operator==(const KernelMarks&) const = default;
};
KernelMarks marks_by_contract(const char* p, std::size_t words) {
  KernelMarks m{std::vector<std::uint64_t>(words), std::vector<std::uint64_t>(words),
                std::vector<std::uint64_t>(kSummaryWords), std::vector<std::uint64_t>(kSummaryWords)};
  for (std::size_t i = 0; i < 64 * words; ++i) {
    const char c = p[i], before = p[static_cast<std::ptrdiff_t>(i) - 1];
    const bool pair = (before == '?' || before == '>') && (c == 't' || c == 'V');
    const bool odd = c == '\x1a' || (before == '\r' && c != '\n');
    m.lf[i / 64] |= std::uint64_t{c == '\n'} << (i % 64);
    m.ev[i / 64] |= std::uint64_t{pair || c == '\0'} << (i % 64);
    m.odd |= odd;
  }
  for (std::size_t i = 0; i < words; ++i) {
    m.lf_words[i / 64] |= std::uint64_t{m.lf[i] != 0} << (i % 64);
    m.ev_words[i / 64] |= std::uint64_t{m.ev[i] != 0} << (i % 64);
  }
  return m;
}

// What a kernel gave for n words, in the same form. Its summaries are
// taken whole, so that a bit set past the n words shows.
KernelMarks marks_from(const ChunkMarks& c, std::size_t words, bool odd) {
  return {{c.lf, c.lf + words}, {c.ev, c.ev + words}, {c.lf_words, c.lf_words + kSummaryWords},
          {c.ev_words, c.ev_words + kSummaryWords}, odd};
}

// The bytes the rules name, and each of them with its high bit set, or its
// lowest bit flipped, which a compare that looked at fewer bits would take
// for it: 'u' and 'W' next to 't' and 'V', and '>' and '?' each other's.
// 'T' and 'v' after '?' and '>' are the near misses that the portable
// kernel's quick look lets through to its exact one.
TEST(Kernel, EveryKernelSetsTheBitsOfItsContract) {
  static const std::string bytes[] = {
      "\n",   "\r",   "\r\n", "\0"s,  "\x1a", "?t",   "?",    "t",    ">V",   ">",        "V",
      M,      ">t",   "?V",   "u",    "W",    "=",    "\x0b", "\x1b", "x",    "\xc2\x9b", "\xff",
      "\x8a", "\x8d", "\x80", "\x9a", "\xbe", "\xbf", "\xd6", "\xf4", "\xf6", "\xd4",     "\x74\x74", "?T", ">v", "T", "v"};
  std::mt19937 rng(64);
  for (int round = 0; round < 3000; ++round) {
    // Mostly a few words, and now and then a whole chunk or nearly, whose
    // summaries take two integers.
    std::size_t words = round % 10 == 0 ? kChunkWords - rng() % 70 : 1 + rng() % 12;
    std::string data;
    while (data.size() < 1 + 64 * words) data += bytes[rng() % std::size(bytes)];
    const char* p = data.data() + 1;  // the byte before the first word carries pairs into it
    KernelMarks expected = marks_by_contract(p, words);
    for (const KernelInfo& k : kernels()) {
      ChunkMarks marks;
      std::memset(&marks, 0xa5, sizeof marks);  // what an earlier chunk left
      const bool odd = k.run(p, words, marks);
      ASSERT_EQ(marks_from(marks, words, odd), expected) << k.name << ", round " << round;
    }
  }
}

// Each kernel's title finder judges a link as title_after does, a vector of
// bytes at a time: never taking a tag end or a link end that stands past
// the end it is given, or across it, though it may read there. The bytes
// past the end are full of both.
TEST(Kernel, EveryTitleFinderJudgesAsTitleAfterDoes) {
  const std::string trap = std::string(8, '>') + "</a></a>" + std::string(48, '>');
  std::vector<std::string> texts = {
      "",        ">",          "\">T</a>",  "\" id=\"x\">T</a>", "\">T</a", "\">T</",     "\">T<",
      "\">",     "\"></a>",    "x\"><b>T</b> and more</a>", "\">T<a</a>",      "\"><</a>", "no tag end </a>",
      "\">T</A>", "\">\xc3\xa9</a>",
  };
  std::mt19937 rng(26);
  for (int i = 0; i < 300; ++i) {
    // A tag end and a link end anywhere within a few vectors.
    std::string t(rng() % 200, 'x');
    if (!t.empty() && rng() % 4 != 0) t[rng() % t.size()] = '>';
    if (t.size() > 4 && rng() % 4 != 0) t.replace(rng() % (t.size() - 3), 4, "</a>");
    if (!t.empty() && rng() % 3 == 0) t[rng() % t.size()] = '<';
    texts.push_back(t);
  }
  for (const std::string& text : texts) {
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      const std::string bytes = text.substr(0, cut) + trap;
      const std::optional<std::string_view> expected = title_after(bytes.data(), bytes.data() + cut);
      for (const KernelInfo& k : kernels()) {
        const std::string_view got = k.title(bytes.data(), bytes.data() + cut);
        ASSERT_EQ(got.data() != nullptr, expected.has_value()) << k.name << ": " << text << " cut at " << cut;
        if (expected) {
          ASSERT_EQ(got, *expected) << k.name;
          ASSERT_EQ(got.data(), expected->data()) << k.name;
        }
      }
    }
  }
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__)) && !defined(THREADLIST_NO_CPU_MODEL)
// The x86 kernels offered are those this processor and system run, best
// first, as the compiler's own check of the processor finds them (asked
// apart from the tool's): under qemu-i386's default processor SSE2 alone,
// under its "max" AVX2, SSSE3 and SSE2, on an old i386 machine none.
TEST(Kernel, OffersTheX86KernelsThatTheProcessorRuns) {
  __builtin_cpu_init();
  std::vector<std::string> expected;
  if (__builtin_cpu_supports("avx512bw")) expected.push_back("avx512");
  if (__builtin_cpu_supports("avx2")) expected.push_back("avx2");
  if (__builtin_cpu_supports("ssse3")) expected.push_back("ssse3");
  if (__builtin_cpu_supports("sse2")) expected.push_back("sse2");
  expected.push_back("portable");
  std::vector<std::string> offered;
  for (const KernelInfo& k : kernels()) offered.push_back(k.name);
  EXPECT_EQ(offered, expected);
}
#endif

// Pages built from the bytes that matter to the rules: CR, LF, NUL, Ctrl-Z,
// whole and partial markers, and lines just around one and two pieces.
std::string random_page(std::mt19937& rng, std::size_t most = 30000) {
  static const std::string tokens[] = {
      "\r",        "\r\n", "\n",    "\0"s,  M,          M.substr(0, 13),
      M.substr(5), "?t",   ">",     "</a>", "</",       ">View</a></span>",
      ">View",     "x",    "title", "<b>",  "\xc3\xa9",
  };
  std::string page;
  std::size_t target = std::uniform_int_distribution<std::size_t>(0, most)(rng);
  while (page.size() < target) {
    unsigned pick = rng() % 100;
    if (pick < 3) {  // a line of just under or over one or two pieces
      std::size_t len = (rng() % 2 ? 2040 : 4090) + rng() % 11;
      page += filler(len - 40, 'y') + link("long") + "\n";
    } else if (pick < 30) {
      page += link("t" + std::to_string(page.size()));
    } else {
      page += tokens[rng() % std::size(tokens)];
    }
  }
  if (rng() % 3 == 0 && !page.empty()) page.insert(rng() % page.size(), 1, '\x1a');
  return page;
}

// Every kernel, reading through the seam with random read sizes and
// buffers, finds what the plain reader finds.
TEST(Differential, BlockScannerMatchesThePlainReaderOnRandomPages) {
  std::mt19937 rng(20261212);
  for (int round = 0; round < 400; ++round) {
    std::string page = random_page(rng, round % 10 == 0 ? 300000 : 30000);
    std::size_t block = std::size_t{1} << (rng() % 17);
    std::size_t capacity = kMinScanBuffer + rng() % 9000;
    SCOPED_TRACE(testing::Message() << "round " << round << " block " << block << " capacity " << capacity);
    TitleList expected = titles_by_pieces({page, block});
    for (const KernelInfo& k : kernels()) {
      ASSERT_EQ(titles_by_blocks({page, block}, capacity, nullptr, &k), expected) << k.name;
    }
  }
}

std::string numbered_links(int from, int count) {
  std::string page;
  for (int i = from; i < from + count; ++i)
    page += "<tr><td>" + link("thread " + std::to_string(i)) + "</td></tr>\r\n";
  return page;
}
TitleList numbered_titles(int from, int count) {
  TitleList titles;
  for (int i = from; i < from + count; ++i) titles.push_back("thread " + std::to_string(i));
  return titles;
}

// A page that ends before the size it had when reading began, and is now
// smaller, shrank while it was read: the page ends there, with the titles
// found before, and the scanner says so; it must never end as if the page
// were whole. A file that shrinks under the scan, and a source that
// delivers fewer bytes than the size it claimed and then claims less, show
// it alike. A source that still claims the size it began with has given
// all it holds, as the files of /proc and /sys do.
TEST(ShrinkingPage, EndsWithTheTitlesFoundBefore) {
  const std::string page = numbered_links(1, 20000);
  const TitleList all = numbered_titles(1, 20000);
  struct Case {
    const char* name;
    std::size_t after_titles;
    off_t new_size;
  };
  for (const Case& c : {Case{"ToNothing", 1, 0}, Case{"BehindTheBlock", 10, 300000}}) {
    SCOPED_TRACE(c.name);
    BlockRun run = file_run(page, [&](int fd, std::size_t n) {
      if (n == c.after_titles && ftruncate(fd, c.new_size) != 0) std::abort();
    });
    EXPECT_TRUE(run.source.shrank);
    EXPECT_EQ(run.source.error, 0);
    ASSERT_LT(run.titles.size(), all.size());
    EXPECT_EQ(run.titles,
              TitleList(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(run.titles.size())));
  }
  const auto size = static_cast<std::int64_t>(page.size());
  struct Claim {
    const char* name;
    std::int64_t at_start;
    std::int64_t at_end;  // -1: cannot be told
    std::int64_t stamp;   // when it changed, at the end (0 at the start)
    bool shrank;
  };
  const Claim claims[] = {
      {"MoreThanItHeldThenLess", size + 1, size, 0, true},
      {"MoreThanItHeldThenNothing", size + 1, -1, 0, true},
      {"MoreThanItHeldAlways", size + 1, size + 1, 0, false},
      // Cut and written again to its old size while it was read.
      {"MoreThanItHeldAlwaysButChanged", size + 1, size + 1, 1, true},
      {"WhatItHeld", size, size, 0, false},
  };
  for (const Claim& c : claims) {
    SCOPED_TRACE(c.name);
    BlockRun run = block_run({.bytes = page, .block = 4096, .size_now = c.at_end, .stamp_now = c.stamp},
                             kMinScanBuffer, nullptr, c.at_start);
    EXPECT_EQ(run.source.shrank, c.shrank);
    EXPECT_EQ(run.titles, all);
  }
}

// A sparse page: its holes read as NUL bytes, and the block scanner passes
// over most of a long one without reading it. It must find what the plain
// reader finds reading every byte, with data of every kind around holes
// of many lengths, a line's pieces cut at every offset across them.
TEST(SparsePage, HolesArePassedOverAsThePlainReaderReadsThem) {
  std::mt19937 rng(4096);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const FilePage file("");
    const int fd = file.fd;
    std::string page;
    for (int part = 0; part < 4; ++part) {
      // After a hole, in some rounds, the line goes on with a link that
      // starts just where one of its pieces starts, which counts only if
      // the pieces after the hole are cut where they were, and more links
      // every few bytes.
      std::string data;
      if (part > 0 && rng() % 2 == 0) {
        const std::size_t newline = page.rfind('\n');
        const std::size_t line = newline == std::string::npos ? 0 : newline + 1;
        page.resize(
            page.size() + (kMaxPieceLength - (page.size() - line) % kMaxPieceLength) % kMaxPieceLength, '\0');
        for (int i = 0; i < 150; ++i) data += link("L" + std::to_string(i)) + filler(rng() % 4);
      }
      // Data that may end inside a line or a link, then a hole of whole
      // pages of memory, 0 to 3 MiB long, and a piece or two longer in
      // some rounds.
      data += random_page(rng, 6000);
      if (rng() % 2 == 0) data += link("Last") + filler(rng() % 3000);
      ASSERT_EQ(pwrite(fd, data.data(), data.size(), static_cast<off_t>(page.size())),
                static_cast<ssize_t>(data.size()));
      page += data;
      const std::size_t hole = (rng() % 768) * 4096 + (rng() % 3) * kMaxPieceLength;
      page.resize((page.size() + 4095) / 4096 * 4096 + hole, '\0');
      ASSERT_EQ(ftruncate(fd, static_cast<off_t>(page.size())), 0);
    }
    std::string tail = "\n" + link("After the holes") + "\n";
    ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(page.size())),
              static_cast<ssize_t>(tail.size()));
    page += tail;
    const BlockRun run = fd_run(fd, std::size_t{1} << 16);
    EXPECT_EQ(run.source.error, 0);
    EXPECT_FALSE(run.source.shrank);
    EXPECT_EQ(run.titles, titles_by_pieces({page, std::size_t{1} << 20}));
  }
}

// A page that grows while it is read is read to its new end, as read()
// reads it.
TEST(GrowingPage, IsReadToItsNewEnd) {
  BlockRun run = file_run(numbered_links(1, 3000), [](int fd, std::size_t n) {
    if (n != 1) return;
    std::string more = numbered_links(3001, 2000);
    struct stat st;
    if (fstat(fd, &st) != 0 ||
        pwrite(fd, more.data(), more.size(), st.st_size) != static_cast<ssize_t>(more.size()))
      std::abort();
  });
  EXPECT_EQ(run.source.error, 0);
  EXPECT_FALSE(run.source.shrank);
  EXPECT_EQ(run.titles, numbered_titles(1, 5000));
}

}  // namespace
