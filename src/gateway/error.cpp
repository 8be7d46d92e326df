#include "gateway/error.hpp"

#include <optional>

#include <fmt/format.h>


namespace corvanelle::gateway {
namespace {
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;  // clang 16 has no aggregate deduction

// Where the first invalid UTF-8 sequence starts, described as the standard decoder of the service's
// tooling does: "invalid utf-8 sequence of N bytes from index I" or "incomplete utf-8 byte sequence from
// index I".
std::optional<std::string> utf8_error(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) need = 1;
    else if (b0 == 0xE0) need = 2, lo = 0xA0;
    else if (b0 >= 0xE1 && b0 <= 0xEC) need = 2;
    else if (b0 == 0xED) need = 2, hi = 0x9F;
    else if (b0 >= 0xEE && b0 <= 0xEF) need = 2;
    else if (b0 == 0xF0) need = 3, lo = 0x90;
    else if (b0 >= 0xF1 && b0 <= 0xF3) need = 3;
    else if (b0 == 0xF4) need = 3, hi = 0x8F;
    else return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    for (std::size_t k = 1; k <= need; ++k) {
      if (i + k >= s.size()) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      const auto b = static_cast<unsigned char>(s[i + k]);
      const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!ok) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
    }
    i += need + 1;
  }
  return std::nullopt;
}

}  // namespace

nlohmann::json to_json(const GatewayError& error) {
  return std::visit(overloaded{
                        [](const NotInitialized&) { return nlohmann::json{{"kind", "not_initialized"}}; },
                        [](const Network& e) { return nlohmann::json{{"kind", "network"}, {"message", e.message}}; },
                        [](const Http& e) {
                          return nlohmann::json{{"body", e.body}, {"kind", "http"}, {"status", e.status}};
                        },
                        [](const Serialization& e) {
                          return nlohmann::json{{"kind", "serialization"}, {"message", e.message}};
                        },
                        [](const InvalidArgument& e) {
                          return nlohmann::json{{"kind", "invalid_argument"}, {"message", e.message}};
                        },
                    },
                    error);
}

std::string display(const GatewayError& error) {
  return std::visit(overloaded{
                        [](const NotInitialized&) {
                          return std::string("gateway not initialized \xE2\x80\x94 call gateway_init first");
                        },
                        [](const Network& e) { return fmt::format("network error: {}", e.message); },
                        [](const Http& e) { return fmt::format("http {}: {}", e.status, e.body); },
                        [](const Serialization& e) { return fmt::format("serialization: {}", e.message); },
                        [](const InvalidArgument& e) { return fmt::format("invalid argument: {}", e.message); },
                    },
                    error);
}

std::string encode_path_segment(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

bool is_visible_ascii(std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

std::expected<std::string, GatewayError> decode_upload_meta_header(std::string_view v) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '%' && i + 2 < v.size() && hex(v[i + 1]) >= 0 && hex(v[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(v[i + 1]) * 16 + hex(v[i + 2])));
      i += 2;
    } else {
      out.push_back(v[i]);
    }
  }
  if (auto bad = utf8_error(out)) {
    return std::unexpected(InvalidArgument{fmt::format("upload metadata not valid UTF-8: {}", *bad)});
  }
  return out;
}

}  // namespace corvanelle::gateway
