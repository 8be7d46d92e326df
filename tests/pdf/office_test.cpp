/*
 * Tests extract_office_text, which turns the bytes of a DOCX or XLSX archive into plain text or an
 * error message. The archives come from the fixtures helpers: docx wraps a document body, make_zip
 * builds an archive from named entries, and sheet_xml and shared_strings_xml wrap rows and
 * strings. The tests check how paragraphs, runs, tabs and breaks become text, and how sheet cells
 * are looked up and joined. They also check which reader an archive with both kinds goes to, and
 * that the reading stops once the text passes a limit or an entry inflates past its caps.
 */
#include "pdf/office.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "pdf/fixtures.hpp"

namespace corvanelle::pdf {
namespace {

using fixtures::docx;
using fixtures::make_zip;
using fixtures::shared_strings_xml;
using fixtures::sheet_xml;

// Each case states the whole text expected from one body. The edge rules are easy to miss. An
// empty-element paragraph adds no line feed, while an open and close pair does. A tab pair still
// gives a tab, but a br pair gives nothing. On malformed XML, the text read before the error comes
// back as a success, without the last paragraph's line feed.
TEST(OfficeText, Docx) {
  struct Case {
    const char* name;
    std::string body;
    std::string text;
  } cases[] = {
      {"two runs and a tab", "<w:p><w:r><w:t>Ahmet</w:t></w:r><w:r><w:tab/><w:t xml:space=\"preserve\">Yılmaz</w:t></w:r></w:p>",
       "Ahmet\tYılmaz\n"},
      {"line break then paragraph end", "<w:p><w:r><w:t>a</w:t><w:br/><w:t>b</w:t></w:r></w:p>", "a\nb\n"},
      {"carriage return element is a line break", "<w:p><w:r><w:t>Ahmet</w:t><w:cr/><w:t>12345678901</w:t></w:r></w:p>",
       "Ahmet\n12345678901\n"},
      {"empty paragraph as an empty element adds nothing", "<w:p/><w:p><w:r><w:t>x</w:t></w:r></w:p><w:p></w:p>", "x\n\n"},
      {"escaped characters kept", "<w:p><w:r><w:t>A &amp; B &lt; C &#x15F;&#287;</w:t></w:r></w:p>", "A & B < C şğ\n"},
      {"text outside t ignored", "<w:p>stray<w:r><w:instrText>PAGE</w:instrText><w:t>k</w:t></w:r></w:p>", "k\n"},
      {"tab as start and end pair", "<w:p><w:r><w:tab></w:tab><w:t>x</w:t></w:r></w:p>", "\tx\n"},
      {"br as start and end pair adds nothing", "<w:p><w:r><w:br></w:br><w:t>x</w:t></w:r></w:p>", "x\n"},
      {"empty t does not switch text on", "<w:p><w:t/>gap<w:r><w:t>y</w:t></w:r></w:p>", "y\n"},
      {"character data section ignored", "<w:p><w:r><w:t><![CDATA[raw]]>z</w:t></w:r></w:p>", "z\n"},
      {"prefix does not matter", "<x:p><x:t>q</x:t></x:p>", "q\n"},
      {"malformed XML keeps what came before", "<w:p><w:t>before</w:t></w:p><w:p><w:t>after</w:x><w:t>never</w:t>", "before\nafter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // docx builds the archive around the body, so only the body differs between cases.
    const auto text = extract_office_text(docx(c.body));
    // Streaming the error shows the reader's message when a case fails, rather than just the
    // failed check.
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(*text, c.text);
  }
}

// Cells of a closed row are joined by tabs, and the row ends with a line feed. A t="s" value
// indexes the shared strings, and " +2 " still picks the third one. An index past the table, a
// non-number or a missing table gives an empty cell. Other cell types give their value as written,
// and an empty row or cell element adds nothing.
TEST(OfficeText, Xlsx) {
  // Three strings, so the valid indices are 0 to 2.
  const std::string strings = shared_strings_xml({"Ad", "Soyad", "Şahin"});
  struct Case {
    const char* name;
    std::vector<fixtures::Entry> entries;
    std::string text;
  } cases[] = {
      {"shared strings, numbers and inline strings",
       {{"xl/sharedStrings.xml", strings},
        {"xl/worksheets/sheet1.xml",
         sheet_xml("<row><c t=\"s\"><v>0</v></c><c t=\"s\"><v>1</v></c></row>"
                   "<row><c t=\"s\"><v> +2 </v></c><c><v>42.5</v></c><c t=\"inlineStr\"><is><t>İz</t></is></c></row>")}},
       "Ad\tSoyad\nŞahin\t42.5\tİz\n"},
      {"index beyond the table or not a number gives an empty cell",
       {{"xl/sharedStrings.xml", strings},
        {"xl/worksheets/sheet1.xml",
         sheet_xml("<row><c><v>1</v></c><c t=\"s\"><v>9</v></c><c t=\"s\"><v>x</v></c><c><v>2</v></c></row>")}},
       "1\t\t\t2\n"},
      {"empty cell element moves the next one left",
       {{"xl/worksheets/sheet1.xml", sheet_xml("<row><c><v>a</v></c><c r=\"B1\"/><c><v>c</v></c></row><row/>")}},
       "a\tc\n"},
      {"sheets in byte order", {{"xl/worksheets/sheet2.xml", sheet_xml("<row><c><v>2</v></c></row>")},
                                {"xl/worksheets/sheet10.xml", sheet_xml("<row><c><v>10</v></c></row>")},
                                {"xl/worksheets/sheet1.xml", sheet_xml("<row><c><v>1</v></c></row>")}},
       "1\n10\n2\n"},
      {"rich text runs are joined", {{"xl/sharedStrings.xml", "<sst><si><r><t>Ka</t></r><r><t>ya</t></r></si><si/><si><t>b</t></si></sst>"},
                                     {"xl/worksheets/sheet1.xml", sheet_xml("<row><c t=\"s\"><v>0</v></c><c t=\"s\"><v>1</v></c></row>")}},
       "Kaya\tb\n"},
      {"damaged sheet keeps rows before the damage",
       {{"xl/worksheets/sheet1.xml", "<worksheet><sheetData><row><c><v>ok</v></c></row><row><c><v>lost</v></c></bad>"}},
       "ok\n"},
      {"cells not closed by a row end are dropped", {{"xl/worksheets/sheet1.xml", "<worksheet><row><c><v>1</v></c></row><c><v>2</v></c></worksheet>"}},
       "1\n"},
      {"absent string table", {{"xl/worksheets/sheet1.xml", sheet_xml("<row><c t=\"s\"><v>0</v></c><c t=\"b\"><v>1</v></c></row>")}},
       "\t1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sheet2, sheet10, sheet1 case shows that the order of entries in the archive does not set
    // the order of sheets; the names sort as bytes.
    const auto text = extract_office_text(make_zip(c.entries));
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(*text, c.text);
  }
}

// When word/document.xml and a worksheet are both present, the DOCX reading wins. Entry names
// match case-sensitively. A relationship file under xl/worksheets/_rels does not count as a
// worksheet. An entry that is not UTF-8 fails the whole reading, and the message names that entry.
TEST(OfficeText, FormatChoiceAndFailures) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string result;  // text, or the message when `fails`
    // Chooses whether result is compared with the text or with the error.
    bool fails;
  } cases[] = {
      {"both kinds: read as DOCX",
       make_zip({{"xl/worksheets/sheet1.xml", sheet_xml("<row><c><v>x</v></c></row>")},
                 {"word/document.xml", "<w:document><w:p><w:t>doc</w:t></w:p></w:document>"}}),
       "doc\n", false},
      {"neither kind", make_zip({{"ppt/slides/slide1.xml", "<p/>"}, {"readme.txt", "hi"}}),
       "that archive is not a document we can read", true},
      {"only relationship files", make_zip({{"xl/worksheets/_rels/sheet1.xml.rels", "<r/>"}, {"xl/workbook.xml", "<w/>"}}),
       "no worksheets inside the file", true},
      {"entry not UTF-8", make_zip({{"word/document.xml", "<w:p><w:t>\xFD</w:t></w:p>"}}),
       "could not read word/document.xml: stream did not contain valid UTF-8", true},
      {"case of the entry name matters", make_zip({{"Word/Document.xml", "<p/>"}}),
       "that archive is not a document we can read", true},
      {"stored entries read too", make_zip({{"word/document.xml", "<p><t>s</t></p>", true}}), "s\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = extract_office_text(c.bytes);
    // Success or failure is checked first, printing whichever side came back, so a wrong branch is
    // easy to read.
    ASSERT_EQ(!text.has_value(), c.fails) << (text ? *text : text.error());
    // The same expression picks the text or the error, so one comparison serves both kinds of
    // case.
    EXPECT_EQ(text ? *text : text.error(), c.result);
  }
  // This input starts with a local file header signature and holds nothing valid after it. Only
  // the prefix of the message is pinned.
  const auto broken = extract_office_text("PK\x03\x04 not really a zip");
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().starts_with("not a readable document: ")) << broken.error();
}

// Once the text is longer than asked for, nothing more is read: what comes after the point where the text
// passed the limit is never inflated (an entry that is not UTF-8 there would fail the whole reading).
TEST(OfficeText, ReadingStopsOnceTheTextPassesTheLimit) {
  constexpr std::size_t limit = 100'000;
  std::string paragraphs, rows;
  // Builds about 400,000 bytes of paragraph XML, four times the limit. The non-UTF-8 paragraph is
  // appended to the same entry, so this case succeeds only if the reading stops partway through
  // word/document.xml.
  for (int i = 0; paragraphs.size() < 4 * limit; ++i) paragraphs += "<w:p><w:t>Ayşe Yılmaz " + std::to_string(i) + "</w:t></w:p>";
  // The rows reach ten times the limit, and every row adds text. sheet2's non-UTF-8 cell is
  // therefore never reached.
  for (int i = 0; rows.size() < 10 * limit; ++i) rows += "<row><c><v>" + std::to_string(i) + "</v></c><c t=\"s\"><v>0</v></c></row>";
  const std::string not_utf8 = "<w:p><w:t>\xFD</w:t></w:p>";
  // One shared string of 1 MiB, used 50 times in a single row, would give about 50 MiB. The bound
  // of limit plus 2 MiB shows that the limit is checked within the row, not only at its end.
  const std::string big_string(1u << 20, 'x');
  std::string same_string_many_times = "<row>";
  for (int i = 0; i < 50; ++i) same_string_many_times += "<c t=\"s\"><v>0</v></c>";
  same_string_many_times += "</row>";
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t most;  // the longest text the limit may give
  } cases[] = {
      {"DOCX", docx(paragraphs + not_utf8), limit + 70'000},
      {"XLSX sheets after the limit are not read",
       make_zip({{"xl/sharedStrings.xml", shared_strings_xml({"Şahin"})},
                 {"xl/worksheets/sheet1.xml", sheet_xml(rows)},
                 {"xl/worksheets/sheet2.xml", sheet_xml("<row><c><v>\xFD</v></c></row>")}}),
       limit + 70'000},
      {"XLSX row of one long shared string many times",
       make_zip({{"xl/sharedStrings.xml", shared_strings_xml({big_string})},
                 {"xl/worksheets/sheet1.xml", sheet_xml(same_string_many_times)}}),
       limit + (2u << 20)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OfficeLimits limits;
    limits.max_text_bytes = limit;
    const auto text = extract_office_text(c.bytes, limits);
    ASSERT_TRUE(text.has_value()) << text.error();
    // The text runs past the limit rather than being cut to it; the reading ends at some step
    // after the limit is passed.
    EXPECT_GT(text->size(), limit);
    // The allowed overrun depends on how much one step can add. It is 70,000 bytes for the small
    // paragraphs and rows, and just over 2 MiB for the row of 1 MiB strings.
    EXPECT_LE(text->size(), c.most);
    // What was read is the start of the whole text, where the whole can be read.
    if (const auto whole = extract_office_text(c.bytes)) {
      EXPECT_TRUE(whole->starts_with(*text));
    }
  }
  // Within the limit, the text is whole.
  OfficeLimits roomy;
  // 1 MiB is well above what 400,000 bytes of paragraph XML can give as text, so the limited and
  // unlimited readings must agree.
  roomy.max_text_bytes = 1u << 20;
  EXPECT_EQ(extract_office_text(docx(paragraphs), roomy), extract_office_text(docx(paragraphs)));
}

// A compression bomb: a small archive that inflates far past the caps fails instead of being read.
TEST(OfficeText, EntrySizesAreCapped) {
  // Eight MiB of one repeated byte deflates small; the assertion below requires the archive to
  // stay under 100,000 bytes.
  const std::string big(8u << 20, 'a');
  const std::string xml = "<w:document><w:p><w:t>" + big + "</w:t></w:p></w:document>";
  const std::string zip = make_zip({{"word/document.xml", xml}});
  ASSERT_LT(zip.size(), 100'000u);

  // In this test, the first field caps a single entry and the second caps all entries together.
  // Here 8 MiB passes the 1 MiB first cap, while the 1 GiB second cap stays out of the way.
  const auto declared = extract_office_text(zip, OfficeLimits{1u << 20, 1u << 30});
  ASSERT_FALSE(declared.has_value());
  EXPECT_EQ(declared.error(), "could not read word/document.xml: the entry is too large to read");

  // The size fields lie: the central directory and the local header claim 100 bytes.
  std::string lying = zip;
  // Writes 100 into the 4-byte field at the given offset after every occurrence of the signature.
  // memcpy uses the host's byte order, and ZIP fields are little-endian.
  const auto patch = [&](std::string_view signature, std::size_t field) {
    for (std::size_t at = lying.find(signature); at != std::string::npos; at = lying.find(signature, at + 1)) {
      const std::uint32_t small = 100;
      std::memcpy(lying.data() + at + field, &small, 4);
    }
  };
  // Offset 24 of a central directory header and offset 22 of a local file header both hold the
  // uncompressed size in the ZIP format.
  patch(std::string_view("PK\x01\x02", 4), 24);
  patch(std::string_view("PK\x03\x04", 4), 22);
  const auto real = extract_office_text(lying, OfficeLimits{1u << 20, 1u << 30});
  // With lying sizes, either the reading fails and names the entry, or its text stays within the 1
  // MiB entry cap. In neither case is the full 8 MiB accepted.
  if (real.has_value()) {
    EXPECT_LE(real->size(), 1u << 20);
  } else {
    EXPECT_TRUE(real.error().starts_with("could not read word/document.xml: ")) << real.error();
  }

  // Each sheet is about 600,000 bytes and fits the 1 MiB entry cap. Together they pass the 1 MiB
  // total, so sheet2, read second, is the one refused.
  const auto total = extract_office_text(
      make_zip({{"xl/worksheets/sheet1.xml", sheet_xml("<row><c><v>" + std::string(600'000, '1') + "</v></c></row>")},
                {"xl/worksheets/sheet2.xml", sheet_xml("<row><c><v>" + std::string(600'000, '2') + "</v></c></row>")}}),
      OfficeLimits{1u << 20, 1u << 20});
  ASSERT_FALSE(total.has_value());
  EXPECT_EQ(total.error(), "could not read xl/worksheets/sheet2.xml: the entry is too large to read");
}

}  // namespace
}  // namespace corvanelle::pdf
