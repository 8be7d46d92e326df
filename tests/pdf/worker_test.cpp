/*
 * Tests the document-text worker in two ways: extract_document on bytes in memory, and
 * run_extract_worker on descriptors, with memfd files standing for its input, output and error.
 * The first group shows how the bytes select plain text, RTF, DOCX, XLSX or PDF reading, and which
 * inputs are refused. The second group fixes exit codes, output and one-line error messages,
 * including a read from a directory and a write to a pipe with no reader.
 */
#include "pdf/worker.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include "pdf/fixtures.hpp"

namespace corvanelle::pdf {
namespace {

// A zero byte after the first 8192 bytes still counts as plain text, while an early one is refused
// (see Refusals). Signatures count only at the first byte: a space before %PDF, or a byte-order
// mark before the RTF header, leaves the input plain text. Plain text that is not UTF-8 decodes as
// Windows-1254.
TEST(ExtractDocument, ReadsEachFormat) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"plain UTF-8", "Şahin ılık\n", "Şahin ılık\n"},
      {"plain Windows-1254", "\xDE" "ahin \xFD" "l\xFD" "k", "Şahin ılık"},
      {"zero byte after the first 8192 bytes", std::string(8192, 'a') + std::string(1, '\0'), std::string(8192, 'a') + std::string(1, '\0')},
      {"white space before %PDF is plain text", " %PDF-1.4", " %PDF-1.4"},
      {"RTF after a byte-order mark is plain text", "\xEF\xBB\xBF{\\rtf1 a}", "\xEF\xBB\xBF{\\rtf1 a}"},
      {"RTF", "{\\rtf1{\\fonttbl{\\f0 Arial;}}\\pard Hello\\par}", "\nHello\n"},
      {"RTF in Windows-1254", "{\\rtf1 \xDE" "ahin}", "Şahin"},
      {"DOCX", fixtures::docx("<w:p><w:r><w:t>Ayşe</w:t></w:r></w:p>"), "Ayşe\n"},
      {"PDF with Turkish letters", fixtures::make_pdf({"Şahin İğdır ılık Çağ\nÖzgür Ünal"}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = extract_document(c.bytes);
    ASSERT_TRUE(text.has_value()) << text.error();
    // PDF cases look for each line rather than comparing whole text, which leaves the layout
    // between the lines free.
    if (std::string_view(c.name).starts_with("PDF")) {
      EXPECT_NE(text->find("Şahin İğdır ılık Çağ"), std::string::npos) << *text;
      EXPECT_NE(text->find("Özgür Ünal"), std::string::npos) << *text;
    } else {
      EXPECT_EQ(*text, c.text);
    }
  }
}

// The worker stops reading an office document once its text is past what masking takes; the parent then
// refuses it as too long. The sheet after that point is never read (it would fail the reading).
TEST(ExtractDocument, OfficeTextStopsPastTheMaskingLimit) {
  std::string rows;
  // The rows reach four times kMaxTextBytes, so the limit is passed inside sheet1. sheet2's
  // non-UTF-8 cell would fail the reading if it were reached.
  for (int i = 0; rows.size() < 4 * kMaxTextBytes; ++i) {
    rows += "<row><c><v>Ayşe Yılmaz 12345678901 " + std::to_string(i) + "</v></c></row>";
  }
  const auto text = extract_document(fixtures::make_zip(
      {{"xl/worksheets/sheet1.xml", fixtures::sheet_xml(rows)},
       {"xl/worksheets/sheet2.xml", fixtures::sheet_xml("<row><c><v>\xFD</v></c></row>")}}));
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_GT(text->size(), kMaxTextBytes);
  // The text runs past kMaxTextBytes by less than 1 MiB, which bounds how far the reading
  // continues after the limit.
  EXPECT_LT(text->size(), kMaxTextBytes + (1u << 20));
}

TEST(ExtractDocument, PdfPagesInOrder) {
  const auto text = extract_document(fixtures::make_pdf({"first page", "", "third page"}));
  ASSERT_TRUE(text.has_value()) << text.error();
  const auto first = text->find("first page"), third = text->find("third page");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(third, std::string::npos);
  EXPECT_LT(first, third);
  // first + 10 skips "first page". The text up to the third page must hold a line feed, so pages,
  // including the empty one, are not run together.
  EXPECT_NE(text->substr(first + 10, third - first - 10).find('\n'), std::string::npos);

  const auto image_only = extract_document(fixtures::make_pdf({"", ""}));
  ASSERT_TRUE(image_only.has_value());
  // Pages without text give only spaces, line feeds and form feeds.
  EXPECT_EQ(image_only->find_first_not_of(" \n\f"), std::string::npos);
}

// The damaged PDF and broken ZIP messages are not pinned; they only have to be non-empty.
TEST(ExtractDocument, Refusals) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;  // empty: any message
  } cases[] = {
      {"empty", "", "unrecognised document format"},
      {"zero byte early, no signature", std::string("ab\0cd", 5), "unrecognised document format"},
      {"damaged PDF", "%PDF-1.7\nthis is not a PDF at all", ""},
      {"broken ZIP", "PK\x03\x04garbage", ""},
      {"zip that is no document", fixtures::make_zip({{"a.txt", "x"}}), "that archive is not a document we can read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = extract_document(c.bytes);
    ASSERT_FALSE(text.has_value()) << *text;
    if (!c.message.empty()) {
      EXPECT_EQ(text.error(), c.message);
    }
    EXPECT_FALSE(text.error().empty());
  }
}

// The worker on descriptors: in-memory files stand for its standard input, output and error.
struct WorkerRun {
  int code;
  std::string out, err;
};

// Rewinds first, because the worker leaves the offset at the end of what it wrote.
std::string read_back(int fd) {
  std::string s;
  ::lseek(fd, 0, SEEK_SET);
  char buf[1 << 16];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<std::size_t>(n));
  return s;
}

// Loops because write may take only part of the input, then rewinds so the worker reads from the
// start.
WorkerRun run_worker(std::string_view input) {
  const int in = ::memfd_create("in", MFD_CLOEXEC), out = ::memfd_create("out", MFD_CLOEXEC),
            err = ::memfd_create("err", MFD_CLOEXEC);
  for (std::string_view rest = input; !rest.empty();) {
    const ssize_t n = ::write(in, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::lseek(in, 0, SEEK_SET);
  // The worker runs in this process on the three descriptors, and read_back collects its output
  // and error before they are closed.
  WorkerRun run{run_extract_worker(in, out, err), read_back(out), read_back(err)};
  ::close(in);
  ::close(out);
  ::close(err);
  return run;
}

// The refusal of kMaxDocumentBytes + 1 bytes reports 67108865, so the limit is 67108864 bytes (64
// MiB), and exactly that many bytes pass. Plain text passes as Windows-1254 turned into UTF-8, so
// 0xFC becomes ü.
TEST(RunExtractWorker, ExitCodesAndDiagnostics) {
  struct Case {
    const char* name;
    std::string input;
    int code;
    std::string out, err;
  } cases[] = {
      {"text passes through unchanged", "Merhaba d\xFCnya", kExitOk, "Merhaba dünya", ""},
      {"empty input", "", kExitExtractFailed, "", "extract failed: unrecognised document format\n"},
      {"one byte over the limit", std::string(kMaxDocumentBytes + 1, 'a'), kExitTooLarge, "", "too large: 67108865 bytes\n"},
      {"reader failure", fixtures::make_zip({{"a.txt", "x"}}), kExitExtractFailed, "",
       "extract failed: that archive is not a document we can read\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const WorkerRun run = run_worker(c.input);
    EXPECT_EQ(run.code, c.code);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
  const WorkerRun exact = run_worker(std::string(kMaxDocumentBytes, 'b'));
  EXPECT_EQ(exact.code, kExitOk);
  EXPECT_EQ(exact.out.size(), kMaxDocumentBytes);

  const WorkerRun damaged = run_worker("%PDF-1.7\nbroken");
  EXPECT_EQ(damaged.code, kExitExtractFailed);
  EXPECT_TRUE(damaged.err.starts_with("extract failed: ")) << damaged.err;
  // Exactly one line feed: the message ends its line and holds no other.
  EXPECT_EQ(std::count(damaged.err.begin(), damaged.err.end(), '\n'), 1) << damaged.err;
}

// The pipe's read end is closed, so writes to closed_out[1] fail. SIGPIPE is ignored so the
// failure comes back as kExitWriteFailed instead of ending the test process, and it leaves nothing
// on the error stream.
TEST(RunExtractWorker, ReadAndWriteFailures) {
  int closed_out[2];
  ASSERT_EQ(::pipe(closed_out), 0);
  ::close(closed_out[0]);
  const int in = ::memfd_create("in", MFD_CLOEXEC), err = ::memfd_create("err", MFD_CLOEXEC);
  ASSERT_EQ(::write(in, "hello", 5), 5);
  ::lseek(in, 0, SEEK_SET);
  signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(run_extract_worker(in, closed_out[1], err), kExitWriteFailed);
  EXPECT_EQ(read_back(err), "");
  ::close(closed_out[1]);

  // Reading a directory descriptor fails, and the system's message for that error follows "read
  // failed: ".
  const int directory = ::open("/", O_RDONLY | O_DIRECTORY);
  const int err2 = ::memfd_create("err", MFD_CLOEXEC);
  EXPECT_EQ(run_extract_worker(directory, in, err2), kExitReadFailed);
  EXPECT_EQ(read_back(err2), "read failed: Is a directory\n");
  ::close(directory);
  ::close(in);
  ::close(err);
  ::close(err2);
}

}  // namespace
}  // namespace corvanelle::pdf
