/*
 * Tests `extract_document_text`, which runs a worker program as a child process, writes the
 * document to it and takes the text it answers, or returns one of the `ExtractFailure` kinds. The
 * real test worker covers the document formats. Small `/bin/sh` scripts stand in as workers to
 * drive each process path: a timeout, a failing exit, a signal, noise on standard error, invalid
 * UTF-8 and output over the text limit. After every call, `expect_no_child` checks that the child
 * has been reaped. The last tests check the size refusal done before any start, the resource
 * limits, descriptor inheritance and the failure messages.
 */
#include "pdf/extract_child.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "pdf/fixtures.hpp"

namespace corvanelle::pdf {
namespace {

using namespace std::chrono_literals;

// No worker may be left behind: the test process has no child at all once a call has returned.
void expect_no_child() {
  // Cleared so that the errno check below reflects only this `waitpid` call.
  errno = 0;
  // With `WNOHANG`, `waitpid(-1, ...)` returns -1 with `ECHILD` only when no child exists at all;
  // a running child gives 0 and an unreaped one gives its pid.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

WorkerCommand real_worker() {
  WorkerCommand cmd;
  cmd.program = CORVANELLE_TEST_WORKER;
  return cmd;
}

// The 10 s default is generous, so only the cases that pass a short limit are expected to time
// out.
WorkerCommand fake_worker(std::string script, std::chrono::milliseconds limit = 10s) {
  WorkerCommand cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", std::move(script)};
  cmd.time_limit = limit;
  return cmd;
}

TEST(ExtractDocumentText, RoundTripThroughTheWorker) {
  // A child that writes more than a pipe holds blocks until the parent reads, so this case passes
  // only if the output is drained while the worker runs.
  std::string megabyte;
  while (megabyte.size() < 1'000'000) megabyte += "Ayşe Yılmaz 12345678901 ";
  // For PDF only containment is checked, since the extracted text may hold more than the given
  // line. The other formats must match exactly: DOCX tabs and paragraph ends become `\t` and `\n`,
  // and a text that is not valid UTF-8 is read as Windows-1254.
  struct Case {
    const char* name;
    std::string document;
    std::string expected;  // text, or a part of it for PDF
    bool contains;
  } cases[] = {
      {"PDF", fixtures::make_pdf({"Şahin İğdır ılık Çağ", "Özgür Ünal"}), "Şahin İğdır ılık Çağ", true},
      {"DOCX", fixtures::docx("<w:p><w:r><w:t>Ahmet</w:t><w:tab/><w:t>Yılmaz</w:t></w:r></w:p>"), "Ahmet\tYılmaz\n", false},
      {"XLSX", fixtures::make_zip({{"xl/worksheets/sheet1.xml", fixtures::sheet_xml("<row><c><v>1</v></c><c><v>2</v></c></row>")}}),
       "1\t2\n", false},
      {"RTF", "{\\rtf1 \\u350?ahin\\par}", "Şahin\n", false},
      {"Windows-1254 text", "\xDE" "ahin", "Şahin", false},
      {"text far larger than a pipe's buffer", megabyte, megabyte, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = extract_document_text(c.document, real_worker());
    ASSERT_TRUE(text.has_value()) << extract_failure_message(text.error());
    if (c.contains) {
      EXPECT_NE(text->find(c.expected), std::string::npos) << *text;
    } else {
      EXPECT_EQ(*text, c.expected);
    }
    expect_no_child();
  }
  // The text starts like a ZIP archive but is not a valid one, so it must come back as
  // `Unreadable`, with the child reaped.
  const auto broken = extract_document_text("PK\x03\x04 broken", real_worker());
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(std::holds_alternative<Unreadable>(broken.error()));
  expect_no_child();
}

TEST(ExtractDocumentText, WorkerPaths) {
  const std::string small = "document";
  // 4 MiB input: a worker that never reads it fills the pipe, so the parent must not block on
  // writing while waiting for the answer or the time limit.
  const std::string large(4u << 20, 'x');  // far more than a pipe holds
  // The cases pin the text limit at 2 MiB (2097152 bytes): exactly that many bytes are accepted,
  // and one more is refused. Past the limit, the total is still counted until the worker ends. A
  // failing exit outranks the size, and a signal also counts as unreadable. Invalid bytes in the
  // answer become U+FFFD. `exec` makes the sleeping or writing program the child itself.
  struct Case {
    const char* name;
    std::string script;
    const std::string& document;
    std::chrono::milliseconds limit;
    std::expected<std::string, ExtractFailure> expected;
  } cases[] = {
      {"echoes its input", "cat", small, 10s, "document"},
      {"never ends", "exec sleep 30", small, 200ms, std::unexpected(TimedOut{})},
      {"never reads its input and never ends", "exec sleep 30", large, 200ms, std::unexpected(TimedOut{})},
      {"never reads its input but answers", "printf ok", large, 10s, "ok"},
      {"exits with 3", "cat >/dev/null; exit 3", small, 10s, std::unexpected(Unreadable{})},
      {"killed by a signal", "kill -9 $$", small, 10s, std::unexpected(Unreadable{})},
      {"standard error is not part of the result", "cat >/dev/null; echo noise >&2; printf text", small, 10s, "text"},
      {"invalid UTF-8 becomes U+FFFD", "printf 'a\\377b'", small, 10s, "a\xEF\xBF\xBD" "b"},
      {"writes without end", "exec yes aaaaaaaaaaaaaaa", small, 200ms, std::unexpected(TimedOut{})},
      {"text exactly at the limit", "head -c 2097152 /dev/zero | tr '\\000' a", small, 10s, std::string(kMaxTextBytes, 'a')},
      {"text one byte past the limit", "head -c 2097153 /dev/zero | tr '\\000' a", small, 10s,
       std::unexpected(TextTooLong{kMaxTextBytes + 1})},
      // What is past the limit is counted, not kept, until the worker ends.
      {"text far past the limit", "head -c 7340032 /dev/zero | tr '\\000' a", small, 10s,
       std::unexpected(TextTooLong{7 * 1024 * 1024})},
      {"text past the limit, then a failure", "head -c 3000000 /dev/zero; exit 5", small, 10s,
       std::unexpected(Unreadable{})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = extract_document_text(c.document, fake_worker(c.script, c.limit));
    // The message shows the text received or the failure, whichever came back.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << (got ? *got : extract_failure_message(got.error()));
    if (got) {
      EXPECT_EQ(*got, *c.expected);
    } else {
      // Failures are compared through their messages, so a `TextTooLong` count is checked only to
      // the whole KB that the message shows.
      EXPECT_EQ(extract_failure_message(got.error()), extract_failure_message(c.expected.error()));
    }
    expect_no_child();
  }
}

TEST(ExtractDocumentText, StartAndSizeChecks) {
  WorkerCommand missing;
  missing.program = "/nonexistent/corvanelle-worker";
  // A program that cannot be executed yields `CannotStart`, not `Unreadable`.
  const auto cannot = extract_document_text("x", missing);
  ASSERT_FALSE(cannot.has_value());
  EXPECT_TRUE(std::holds_alternative<CannotStart>(cannot.error()));

  // Refused before anything is started: the missing program is never tried.
  const std::string over(kMaxDocumentBytes + 1, 'a');
  const auto too_large = extract_document_text(over, missing);
  ASSERT_FALSE(too_large.has_value());
  ASSERT_TRUE(std::holds_alternative<TooLarge>(too_large.error()));
  EXPECT_EQ(std::get<TooLarge>(too_large.error()).length, kMaxDocumentBytes + 1);

  // Exactly `kMaxDocumentBytes` is accepted. `wc -c` reports 67108864 bytes (64 MiB), which shows
  // the whole document reached the child's standard input; `tr` strips the spaces and newline from
  // its output.
  const auto exact = extract_document_text(std::string_view(over).substr(0, kMaxDocumentBytes),
                                           fake_worker("wc -c | tr -d ' \\n'"));
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(*exact, "67108864");
  expect_no_child();
}

TEST(ExtractDocumentText, LimitsAndDescriptors) {
  // The limits are set once the child runs, before its input is fed: read the input first.
  WorkerCommand limits = fake_worker("cat >/dev/null; exec cat /proc/self/limits");
  // 3 GiB of address space and 7 s of CPU time.
  limits.limits = WorkerLimits{rlim_t{3} << 30, 7};
  const auto text = extract_document_text("", limits);
  ASSERT_TRUE(text.has_value());
  // The CPU soft limit is 7 and the hard limit 12; the address space has the same value for both.
  EXPECT_NE(text->find("Max cpu time              7                    12"), std::string::npos) << *text;
  EXPECT_NE(text->find("Max address space         3221225472           3221225472"), std::string::npos) << *text;

  // A descriptor that the process holds without close-on-exec is not passed on.
  const int leaked = ::dup2(STDOUT_FILENO, 100);
  ASSERT_EQ(leaked, 100);
  const auto fds = extract_document_text(
      "", fake_worker("for fd in 3 4 5 100; do [ -e /proc/$$/fd/$fd ] && printf '%s ' $fd; done; printf end"));
  ::close(leaked);
  ASSERT_TRUE(fds.has_value());
  EXPECT_EQ(*fds, "end");
  expect_no_child();
}

TEST(ExtractDocumentText, Messages) {
  struct Case {
    ExtractFailure failure;
    std::string message;
  } cases[] = {
      {TooLarge{kMaxDocumentBytes + 1}, "that document is 64 MB, which is past what can be masked on this machine"},
      {Unreadable{}, "that document could not be read, so nothing was sent"},
      {TimedOut{}, "that document took too long to read, so nothing was sent"},
      {CannotStart{}, "masking could not start on this machine, so nothing was sent"},
      {TextTooLong{kMaxTextBytes + 1},
       "that document holds about 2048 KB of text, past the 2048 KB that can be masked in one pass — nothing was sent"},
      {TextTooLong{7 * 1024 * 1024 + 1023},
       "that document holds about 7168 KB of text, past the 2048 KB that can be masked in one pass — nothing was sent"},
  };
  // Sizes are shown in whole units rounded down: 64 MiB plus one byte reads as 64 MB, and 7 MiB
  // plus 1023 bytes reads as 7168 KB.
  for (const auto& c : cases) EXPECT_EQ(extract_failure_message(c.failure), c.message);
}

}  // namespace
}  // namespace corvanelle::pdf
