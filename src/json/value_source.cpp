/*
 * Reads an already parsed JSON value through the same pull methods TextSource offers, moving the
 * pointer cur_ instead of a text offset. Each Frame keeps its parent value, so leaving an array or
 * object puts cur_ back on it. A null cur_ stands for a root object given as a member list, which
 * is walked in its own order.
 */
#include "json/value_source.hpp"

#include <fmt/core.h>

#include "json/describe.hpp"

namespace corvanelle::json {

// is_number_integer is also true for unsigned values, so the unsigned test comes first. A signed
// value of 0 or more is tagged unsigned, matching what TextSource produces for the same text.
// Precondition: v holds a number.
Number number_of(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return Number{Number::unsigned_int, v.get<std::uint64_t>(), 0, 0};
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i >= 0) return Number{Number::unsigned_int, static_cast<std::uint64_t>(i), 0, 0};
    return Number{Number::signed_int, 0, i, 0};
  }
  return Number{Number::floating, 0, 0, v.get<double>()};
}

std::expected<Kind, ReadError> ValueSource::peek() {
  // A null cur_ means the source stands on the member-list root, which reads as an object.
  if (!cur_) return Kind::object;
  using T = nlohmann::json::value_t;
  switch (cur_->type()) {
    case T::null:
    case T::discarded: return Kind::null;
    case T::boolean: return Kind::boolean;
    case T::number_integer:
    case T::number_unsigned:
    case T::number_float: return Kind::number;
    case T::string: return Kind::string;
    case T::array:
    case T::binary: return Kind::array;
    case T::object: return Kind::object;
  }
  return Kind::null;
}

std::expected<Number, ReadError> ValueSource::read_number() { return number_of(*cur_); }

ReadError ValueSource::invalid_type(std::string_view expected) const {
  return ReadError{json::invalid_type(cur_ ? describe(*cur_) : std::string("map"), expected)};
}

std::expected<nlohmann::json, ReadError> ValueSource::read_any() const {
  if (cur_) return *cur_;
  nlohmann::json out = nlohmann::json::object();
  // Building one object merges members by key, so of duplicate keys only the last survives here,
  // whereas next_key visits every member.
  for (const auto& [k, v] : root_) out[std::string(k)] = *v;
  return out;
}

std::expected<bool, ReadError> ValueSource::next_element(Frame& f) {
  // A parent that is not an array yields no elements.
  if (!f.parent->is_array() || f.index >= f.parent->size()) return false;
  cur_ = &(*f.parent)[f.index++];
  return true;
}

std::expected<void, ReadError> ValueSource::leave_array(Frame& f) {
  cur_ = f.parent;
  // Elements left unread are an error. Example: an array of 3 left after taking 2 reports length 3
  // with "2 elements in sequence".
  if (f.parent->is_array() && f.index < f.parent->size()) {
    return std::unexpected(
        ReadError{invalid_length(f.parent->size(), fmt::format("{} elements in sequence", f.index))});
  }
  return {};
}

std::expected<ValueSource::Frame, ReadError> ValueSource::enter_object() {
  Frame f{cur_, 0, {}};
  if (cur_) f.it = cur_->cbegin();
  return f;
}

std::expected<std::optional<std::string>, ReadError> ValueSource::next_key(Frame& f) {
  if (!f.parent) {
    if (f.index >= root_.size()) return std::optional<std::string>{};
    const auto& m = root_[f.index++];
    cur_ = m.second;
    return std::optional<std::string>(std::string(m.first));
  }
  if (f.it == f.parent->cend()) return std::optional<std::string>{};
  std::string key = f.it.key();
  cur_ = &f.it.value();
  ++f.it;
  ++f.index;
  return std::optional<std::string>(std::move(key));
}

}  // namespace corvanelle::json
