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

class EntryReader {
 public:
  EntryReader(zip_t* archive, const OfficeLimits& limits) : archive_(archive), limits_(limits) {}

  // The entry's content as UTF-8 text; nothing when it is absent (or cannot be opened: encrypted,
  // damaged local header, unsupported compression); a message when its data cannot be read.
  std::expected<std::optional<std::string>, std::string> read(const std::string& name) {
    const zip_int64_t index = zip_name_locate(archive_, name.c_str(), ZIP_FL_ENC_RAW);
    if (index < 0) return std::nullopt;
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
    if (!file) return std::nullopt;

    std::string data;
    if ((st.valid & ZIP_STAT_SIZE) != 0) data.reserve(static_cast<std::size_t>(st.size));
    char chunk[64 * 1024];
    for (;;) {
      const zip_int64_t n = zip_fread(file.get(), chunk, sizeof chunk);
      if (n < 0) return fail(zip_error_strerror(zip_file_get_error(file.get())));
      if (n == 0) break;
      const auto count = static_cast<std::size_t>(n);
      if (data.size() + count > limits_.max_entry_bytes || used_ + data.size() + count > limits_.max_total_bytes) {
        return fail("the entry is too large to read");
      }
      data.append(chunk, count);
    }
    used_ += data.size();
    if (!is_valid_utf8(data)) return fail("stream did not contain valid UTF-8");
    return std::optional<std::string>(std::move(data));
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
  explicit XmlEvents(Handler& handler) : handler_(handler) {}

  // Runs the whole part; a malformed part simply stops producing events.
  void run(std::string_view xml) {
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (parser == nullptr) return;
    parser_ = parser;
    XML_SetUserData(parser, this);
    XML_SetElementHandler(parser, &XmlEvents::on_start, &XmlEvents::on_end);
    XML_SetCharacterDataHandler(parser, &XmlEvents::on_text);
    XML_SetCdataSectionHandler(parser, &XmlEvents::on_cdata_start, &XmlEvents::on_cdata_end);
    // Parts are fed in pieces so that a huge part never needs an int-sized length.
    constexpr std::size_t kPiece = 1 << 20;
    bool ok = true;
    for (std::size_t at = 0; ok && at < xml.size(); at += kPiece) {
      const std::size_t n = std::min(kPiece, xml.size() - at);
      ok = XML_Parse(parser, xml.data() + at, static_cast<int>(n), XML_FALSE) == XML_STATUS_OK;
    }
    if (ok) ok = XML_Parse(parser, "", 0, XML_TRUE) == XML_STATUS_OK;
    if (ok) flush();
    XML_ParserFree(parser);
  }

 private:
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
  bool pending_ = false;
  bool in_cdata_ = false;
  std::string pending_name_;
  Attributes pending_attrs_;
};

using Attributes = std::vector<std::pair<std::string, std::string>>;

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

Text docx_text(EntryReader& reader) {
  const std::string name = "word/document.xml";
  auto xml = reader.read(name);
  if (!xml) return std::unexpected(std::move(xml.error()));
  if (!xml->has_value()) return std::unexpected(fmt::format("no {} inside the file", name));
  DocxText handler;
  XmlEvents<DocxText>(handler).run(**xml);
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

bool is_unicode_space_at(std::string_view s, std::size_t i, std::size_t* len) {
  const unsigned char b = static_cast<unsigned char>(s[i]);
  if (b == ' ' || (b >= 0x09 && b <= 0x0D)) {
    *len = 1;
    return true;
  }
  static constexpr std::string_view kMulti[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
      "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
      "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
  };
  for (const std::string_view w : kMulti) {
    if (s.substr(i).starts_with(w)) {
      *len = w.size();
      return true;
    }
  }
  return false;
}

std::string_view trim_unicode_space(std::string_view s) {
  std::size_t len;
  while (!s.empty() && is_unicode_space_at(s, 0, &len)) s.remove_prefix(len);
  // At the end: step back over whole characters.
  for (;;) {
    bool trimmed = false;
    for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
      const std::size_t at = s.size() - back;
      if (is_unicode_space_at(s, at, &len) && at + len == s.size()) {
        s.remove_suffix(back);
        trimmed = true;
        break;
      }
    }
    if (!trimmed) return s;
  }
}

// A decimal index with an optional leading "+", nothing else.
std::optional<std::size_t> parse_index(std::string_view s) {
  s = trim_unicode_space(s);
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

struct SheetText {
  const std::vector<std::string>& strings;
  std::string out;
  std::string value;
  std::vector<std::string> row;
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
      for (std::size_t i = 0; i < row.size(); ++i) {
        if (i > 0) out.push_back('\t');
        out.append(row[i]);
      }
      out.push_back('\n');
      row.clear();
    }
  }

  void end_cell() {
    if (!shared) {
      row.push_back(value);
      return;
    }
    const auto index = parse_index(value);
    row.push_back(index && *index < strings.size() ? strings[*index] : std::string());
  }

  void text(std::string_view s) {
    if (in_value || in_text) value.append(s);
  }
};

bool is_worksheet_entry(std::string_view name) {
  return name.size() >= 14 && name.starts_with("xl/worksheets/") && name.ends_with(".xml");
}

Text xlsx_text(EntryReader& reader, const std::vector<std::string>& names) {
  SharedStrings strings;
  auto table = reader.read("xl/sharedStrings.xml");
  if (!table) return std::unexpected(std::move(table.error()));
  if (table->has_value()) XmlEvents<SharedStrings>(strings).run(**table);

  std::vector<std::string> sheets;
  std::copy_if(names.begin(), names.end(), std::back_inserter(sheets), is_worksheet_entry);
  if (sheets.empty()) return std::unexpected(std::string("no worksheets inside the file"));
  std::sort(sheets.begin(), sheets.end());

  std::string out;
  for (const std::string& name : sheets) {
    auto xml = reader.read(name);
    if (!xml) return std::unexpected(std::move(xml.error()));
    if (!xml->has_value()) continue;
    SheetText sheet{strings.table, {}, {}, {}};
    XmlEvents<SheetText>(sheet).run(**xml);
    out.append(sheet.out);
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
  return docx ? docx_text(reader) : xlsx_text(reader, names);
}

}  // namespace corvanelle::pdf
