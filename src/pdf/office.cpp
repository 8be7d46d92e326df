#include "pdf/office.hpp"

#include <expat.h>
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/core.h>

#include "pdf/text.hpp"
#include "runtime/utf8.hpp"

namespace corvanelle::pdf {
namespace {

using Text = std::expected<std::string, std::string>;

// ---- ZIP ------------------------------------------------------------------------------------------

struct ArchiveCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

struct EntryCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

std::expected<Archive, std::string> open_office_archive(std::string_view bytes, std::string_view kind) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) {
    std::string message = fmt::format("not a readable {}: {}", kind, zip_error_strerror(&error));
    zip_error_fini(&error);
    return std::unexpected(std::move(message));
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    zip_source_free(source);
    std::string message = fmt::format("not a readable {}: {}", kind, zip_error_strerror(&error));
    zip_error_fini(&error);
    return std::unexpected(std::move(message));
  }
  zip_error_fini(&error);
  return Archive(archive);
}

std::vector<std::string> entry_names(zip_t* archive) {
  std::vector<std::string> names;
  const zip_int64_t n = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    names.emplace_back(name != nullptr ? name : "");
  }
  return names;
}

// Checks UTF-8 piece by piece: a character cut by the end of one piece is completed by the next.
class Utf8Pieces {
 public:
  // The valid text that `piece` completes (a character is never split between two results), or nothing
  // when the bytes are not UTF-8. The view lives until the next call.
  std::optional<std::string_view> push(std::string_view piece) {
    held_.append(piece);
    std::size_t whole = held_.size();
    if (whole > 0) {
      // A last character that is cut short (or invalid) up to the end waits for more bytes.
      const std::size_t last = runtime::floor_char_boundary(held_, whole - 1);
      const auto decoded = runtime::decode_utf8_at(held_, last);
      if (!decoded.valid && last + decoded.length == whole) whole = last;
    }
    text_.assign(held_, 0, whole);
    held_.erase(0, whole);
    if (!is_valid_utf8(text_)) return std::nullopt;
    return std::string_view(text_);
  }
  // True when nothing is left waiting at the end of the entry.
  bool complete() const { return held_.empty(); }

 private:
  std::string held_, text_;
};

enum class Fed { more, enough };

class EntryReader {
 public:
  EntryReader(zip_t* archive, const OfficeLimits& limits) : archive_(archive), limits_(limits) {}

  // Hands the entry's content to `feed` as UTF-8 text in pieces, until its end or until `feed` answers
  // Fed::enough. False when the entry is absent (or cannot be opened: encrypted, damaged local header,
  // unsupported compression); a message when its data cannot be read or is not UTF-8.
  template <class Feed>
  std::expected<bool, std::string> stream(const std::string& name, Feed&& feed) {
    const zip_int64_t index = zip_name_locate(archive_, name.c_str(), ZIP_FL_ENC_RAW);
    if (index < 0) return false;
    const auto at = static_cast<zip_uint64_t>(index);
    const auto fail = [&](std::string_view why) {
      return std::unexpected(fmt::format("could not read {}: {}", name, why));
    };
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive_, at, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) != 0 &&
        (st.size > limits_.max_entry_bytes || st.size > limits_.max_total_bytes - used_)) {
      return fail("the entry is too large to read");
    }
    std::unique_ptr<zip_file_t, EntryCloser> file(zip_fopen_index(archive_, at, 0));
    if (!file) return false;

    constexpr std::string_view not_utf8 = "stream did not contain valid UTF-8";
    Utf8Pieces text;
    std::size_t size = 0;
    char chunk[64 * 1024];
    for (;;) {
      const zip_int64_t n = zip_fread(file.get(), chunk, sizeof chunk);
      if (n < 0) return fail(zip_error_strerror(zip_file_get_error(file.get())));
      if (n == 0) break;
      const auto count = static_cast<std::size_t>(n);
      size += count;
      if (size > limits_.max_entry_bytes || used_ + size > limits_.max_total_bytes) {
        return fail("the entry is too large to read");
      }
      const auto piece = text.push(std::string_view(chunk, count));
      if (!piece) return fail(not_utf8);
      if (feed(*piece) == Fed::enough) {
        used_ += size;
        return true;
      }
    }
    used_ += size;
    if (!text.complete()) return fail(not_utf8);
    return true;
  }

 private:
  zip_t* archive_;
  const OfficeLimits& limits_;
  std::size_t used_ = 0;
};

// ---- XML events -----------------------------------------------------------------------------------

enum class Tag { start, end, empty };

// Turns expat's callbacks into start / end / empty-element / text events. Expat reports an empty
// element as a start followed by an end of zero bytes; the start is held back until the next event
// shows which it was.
template <typename Handler>
class XmlEvents {
 public:
  explicit XmlEvents(Handler& handler) : handler_(handler), parser_(XML_ParserCreate(nullptr)) {
    if (parser_ == nullptr) return;
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &XmlEvents::on_start, &XmlEvents::on_end);
    XML_SetCharacterDataHandler(parser_, &XmlEvents::on_text);
    XML_SetCdataSectionHandler(parser_, &XmlEvents::on_cdata_start, &XmlEvents::on_cdata_end);
  }
  XmlEvents(const XmlEvents&) = delete;
  XmlEvents& operator=(const XmlEvents&) = delete;
  ~XmlEvents() {
    if (parser_ != nullptr) XML_ParserFree(parser_);
  }

  // Parses the next piece of the part; after a malformed piece the part simply produces no more events.
  void feed(std::string_view xml) {
    // Fed in pieces that always fit an int.
    constexpr std::size_t kPiece = 1 << 20;
    for (std::size_t at = 0; ok() && at < xml.size(); at += kPiece) {
      const std::size_t n = std::min(kPiece, xml.size() - at);
      ok_ = XML_Parse(parser_, xml.data() + at, static_cast<int>(n), XML_FALSE) == XML_STATUS_OK;
    }
  }

  // The end of the part.
  void finish() {
    if (ok()) ok_ = XML_Parse(parser_, "", 0, XML_TRUE) == XML_STATUS_OK;
    if (ok()) flush();
  }

 private:
  bool ok() const { return parser_ != nullptr && ok_; }

  static std::string_view local_name(const XML_Char* name) {
    std::string_view n(name);
    const auto colon = n.find(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
  }

  void flush() {
    if (!pending_) return;
    pending_ = false;
    handler_.tag(Tag::start, pending_name_, pending_attrs_);
  }

  static void on_start(void* self_ptr, const XML_Char* name, const XML_Char** attrs) {
    auto* self = static_cast<XmlEvents*>(self_ptr);
    self->flush();
    self->pending_ = true;
    self->pending_name_.assign(local_name(name));
    self->pending_attrs_.clear();
    for (const XML_Char** a = attrs; a != nullptr && *a != nullptr; a += 2) {
      self->pending_attrs_.emplace_back(a[0], a[1]);
    }
  }

  static void on_end(void* self_ptr, const XML_Char* name) {
    auto* self = static_cast<XmlEvents*>(self_ptr);
    if (self->pending_ && XML_GetCurrentByteCount(self->parser_) == 0) {
      self->pending_ = false;
      self->handler_.tag(Tag::empty, self->pending_name_, self->pending_attrs_);
      return;
    }
    self->flush();
    self->handler_.tag(Tag::end, local_name(name), {});
  }

  static void on_text(void* self_ptr, const XML_Char* s, int len) {
    auto* self = static_cast<XmlEvents*>(self_ptr);
    self->flush();
    if (self->in_cdata_) return;
    self->handler_.text(std::string_view(s, static_cast<std::size_t>(len)));
  }

  static void on_cdata_start(void* self_ptr) {
    auto* self = static_cast<XmlEvents*>(self_ptr);
    self->flush();
    self->in_cdata_ = true;
  }
  static void on_cdata_end(void* self_ptr) { static_cast<XmlEvents*>(self_ptr)->in_cdata_ = false; }

 public:
  using Attributes = std::vector<std::pair<std::string, std::string>>;

 private:
  Handler& handler_;
  XML_Parser parser_ = nullptr;
  bool ok_ = true;
  bool pending_ = false;
  bool in_cdata_ = false;
  std::string pending_name_;
  Attributes pending_attrs_;
};

using Attributes = std::vector<std::pair<std::string, std::string>>;

// Reads one XML part into `handler`, piece by piece, until its end or until `full()` says that the text
// is long enough (the rest of the part is then neither inflated nor parsed). False when the part is absent.
template <typename Handler, typename Full>
std::expected<bool, std::string> parse_part(EntryReader& reader, const std::string& name, Handler& handler, Full full) {
  XmlEvents<Handler> events(handler);
  bool enough = false;
  auto found = reader.stream(name, [&](std::string_view piece) {
    events.feed(piece);
    enough = full();
    return enough ? Fed::enough : Fed::more;
  });
  if (found && *found && !enough) {
    events.finish();
    if constexpr (requires { handler.end_part(); }) handler.end_part();
  }
  return found;
}

// ---- DOCX -----------------------------------------------------------------------------------------

struct DocxText {
  std::string out;
  bool in_text = false;

  void tag(Tag tag, std::string_view name, const Attributes&) {
    if (name == "t") {
      if (tag == Tag::start) in_text = true;
      if (tag == Tag::end) in_text = false;
    } else if (name == "tab") {
      if (tag != Tag::end) out.push_back('\t');
    } else if (name == "br" || name == "cr") {
      if (tag == Tag::empty) out.push_back('\n');
    } else if (name == "p") {
      if (tag == Tag::end) out.push_back('\n');
    }
  }
  void text(std::string_view s) {
    if (in_text) out.append(s);
  }
};

Text docx_text(EntryReader& reader, std::size_t max_text) {
  const std::string name = "word/document.xml";
  DocxText handler;
  auto found = parse_part(reader, name, handler, [&] { return handler.out.size() > max_text; });
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::unexpected(fmt::format("no {} inside the file", name));
  return std::move(handler.out);
}

// ---- XLSX -----------------------------------------------------------------------------------------

struct SharedStrings {
  std::vector<std::string> table;
  std::string current;
  bool in_item = false, in_text = false;

  void tag(Tag tag, std::string_view name, const Attributes&) {
    if (name == "si") {
      if (tag == Tag::start) {
        current.clear();
        in_item = true;
      } else if (tag == Tag::end) {
        table.push_back(std::move(current));
        current.clear();
        in_item = false;
      }
    } else if (name == "t") {
      if (tag == Tag::start) in_text = true;
      if (tag == Tag::end) in_text = false;
    }
  }
  void text(std::string_view s) {
    if (in_item && in_text) current.append(s);
  }
};

// A decimal index with an optional leading "+", nothing else.
std::optional<std::size_t> parse_index(std::string_view s) {
  s = runtime::trim_unicode_white_space(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::size_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::size_t>(c - '0');
    if (v > (SIZE_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Writes a sheet's rows straight into the document's text: cells joined with a tab, each row ended by a
// line feed. Cells not closed by a row end are taken back at the end of the part; nothing more is added
// once the text is longer than `max_text`.
struct SheetText {
  const std::vector<std::string>& strings;
  std::string& out;
  std::size_t max_text;
  std::size_t row_start = out.size();
  std::size_t cells = 0;  // in the current row
  std::string value;
  bool in_value = false, in_text = false, shared = false;

  void tag(Tag tag, std::string_view name, const Attributes& attrs) {
    if (tag == Tag::empty) return;
    const bool start = tag == Tag::start;
    if (name == "c") {
      if (start) {
        const auto it = std::find_if(attrs.begin(), attrs.end(), [](const auto& a) { return a.first == "t"; });
        shared = it != attrs.end() && it->second == "s";
        value.clear();
      } else {
        end_cell();
      }
    } else if (name == "v") {
      in_value = start;
    } else if (name == "t") {
      in_text = start;
    } else if (name == "row" && !start) {
      if (full()) return;
      out.push_back('\n');
      row_start = out.size();
      cells = 0;
    }
  }

  void end_cell() {
    if (full()) return;
    if (cells++ > 0) out.push_back('\t');
    if (!shared) {
      out.append(value);
      return;
    }
    const auto index = parse_index(value);
    if (index && *index < strings.size()) out.append(strings[*index]);
  }

  void text(std::string_view s) {
    if (in_value || in_text) value.append(s);
  }

  // The end of the part, or the point where it turned out malformed.
  void end_part() {
    if (!full()) out.resize(row_start);
  }

  bool full() const { return out.size() > max_text; }
};

bool is_worksheet_entry(std::string_view name) {
  return name.size() >= 14 && name.starts_with("xl/worksheets/") && name.ends_with(".xml");
}

Text xlsx_text(EntryReader& reader, const std::vector<std::string>& names, std::size_t max_text) {
  SharedStrings strings;
  auto table = parse_part(reader, "xl/sharedStrings.xml", strings, [] { return false; });
  if (!table) return std::unexpected(std::move(table.error()));

  std::vector<std::string> sheets;
  std::copy_if(names.begin(), names.end(), std::back_inserter(sheets), is_worksheet_entry);
  if (sheets.empty()) return std::unexpected(std::string("no worksheets inside the file"));
  std::sort(sheets.begin(), sheets.end());

  std::string out;
  for (const std::string& name : sheets) {
    SheetText sheet{strings.table, out, max_text, out.size(), 0, {}};
    auto found = parse_part(reader, name, sheet, [&] { return sheet.full(); });
    if (!found) return std::unexpected(std::move(found.error()));
    if (sheet.full()) break;
  }
  return out;
}

}  // namespace

std::expected<std::string, std::string> extract_office_text(std::string_view bytes, const OfficeLimits& limits) {
  auto listing = open_office_archive(bytes, "document");
  if (!listing) return std::unexpected(std::move(listing.error()));
  const std::vector<std::string> names = entry_names(listing->get());
  listing->reset();

  const bool docx = std::find(names.begin(), names.end(), "word/document.xml") != names.end();
  const bool xlsx = !docx && std::any_of(names.begin(), names.end(), [](const std::string& n) { return n.starts_with("xl/"); });
  if (!docx && !xlsx) return std::unexpected(std::string("that archive is not a document we can read"));

  auto archive = open_office_archive(bytes, docx ? ".docx" : ".xlsx");
  if (!archive) return std::unexpected(std::move(archive.error()));
  EntryReader reader(archive->get(), limits);
  return docx ? docx_text(reader, limits.max_text_bytes) : xlsx_text(reader, names, limits.max_text_bytes);
}

}  // namespace corvanelle::pdf
