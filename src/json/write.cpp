/*
 * Writes compact JSON into a caller's string. write_value hands either nlohmann flavour to
 * write_any, which recurses through arrays and objects in the container's own iteration order and
 * sends strings and floats to write_string and write_double; the header's templates call the same
 * two for typed values. write_string appends runs of plain bytes in one piece, escapes quotes,
 * backslashes and control bytes, and replaces bytes that do not decode as UTF-8.
 */
#include "json/write.hpp"

#include "runtime/utf8.hpp"

namespace corvanelle::json {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";


template <class J>
void write_any(std::string& out, const J& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
    // Discarded and binary values have no JSON text of their own and come out as null.
    case T::binary: out += "null"; return;
    case T::boolean: out += v.template get<bool>() ? "true" : "false"; return;
    case T::number_integer: out += std::to_string(v.template get<std::int64_t>()); return;
    case T::number_unsigned: out += std::to_string(v.template get<std::uint64_t>()); return;
    case T::number_float: write_double(out, v.template get<double>()); return;
    case T::string: write_string(out, v.template get_ref<const std::string&>()); return;
    case T::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        write_any(out, e);
      }
      out.push_back(']');
      return;
    }
    case T::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.cbegin(); it != v.cend(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, it.key());
        out.push_back(':');
        write_any(out, it.value());
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

void write_string(std::string& out, std::string_view s) {
  out.push_back('"');
  // Bytes written as they are accumulate in a run, appended in one piece before anything written otherwise.
  std::size_t run = 0;
  std::size_t k = 0;
  while (k < s.size()) {
    const auto c = static_cast<unsigned char>(s[k]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++k;
      continue;
    }
    if (c >= 0x80) {
      const auto decoded = runtime::decode_utf8_at(s, k);
      if (decoded.valid) {
        k += decoded.length;
        continue;
      }
      out.append(s.substr(run, k - run));
      out += "\xEF\xBF\xBD";
      // Only the first bad byte is replaced and skipped; the next byte is examined anew, so a
      // broken multi-byte sequence can yield one U+FFFD per byte.
      run = ++k;
      continue;
    }
    out.append(s.substr(run, k - run));
    // The escaped byte is skipped before the switch, so the run restarts right after it.
    run = ++k;
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    out += "\\u00";
    out.push_back(hex_digits[c >> 4]);
    out.push_back(hex_digits[c & 0xf]);
  }
  out.append(s.substr(run));
  out.push_back('"');
}

void write_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  append_double(out, v);
}

void write_value(std::string& out, const nlohmann::json& v) { write_any(out, v); }
void write_value(std::string& out, const nlohmann::ordered_json& v) { write_any(out, v); }

}  // namespace corvanelle::json
