// A cursor over a parsed JSON value with the same pull interface as TextSource, so that one decoder serves
// both. Errors carry no position.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/reader.hpp"

namespace corvanelle::json {

// One member of an object, viewed: key and value.
using Member = std::pair<std::string_view, const nlohmann::json*>;

class ValueSource {
 public:
  explicit ValueSource(const nlohmann::json& v) : cur_(&v) {}
  // An object given as its members, in the order to visit them (duplicates allowed).
  explicit ValueSource(std::span<const Member> members) : cur_(nullptr), root_(members) {}

  ReadError fix(ReadError e) const { return e; }
  ReadError error(std::string message) const { return ReadError{std::move(message)}; }

  std::expected<Kind, ReadError> peek();
  std::expected<void, ReadError> read_null() { return {}; }
  std::expected<bool, ReadError> read_bool() { return cur_->get<bool>(); }
  std::expected<Number, ReadError> read_number();
  std::expected<std::string, ReadError> read_string() { return cur_->get<std::string>(); }
  ReadError invalid_type(std::string_view expected) const;
  std::expected<nlohmann::json, ReadError> read_any() const;
  std::expected<void, ReadError> skip() { return {}; }
  std::optional<std::size_t> object_size() const { return cur_ ? cur_->size() : root_.size(); }

  struct Frame {
    const nlohmann::json* parent = nullptr;
    std::size_t index = 0;
    nlohmann::json::const_iterator it{};
  };
  std::expected<Frame, ReadError> enter_array() { return Frame{cur_, 0, {}}; }
  std::expected<bool, ReadError> next_element(Frame& f);
  // Elements left over are "invalid length <size>, expected <taken> elements in sequence".
  std::expected<void, ReadError> leave_array(Frame& f);
  std::expected<Frame, ReadError> enter_object();
  std::expected<std::optional<std::string>, ReadError> next_key(Frame& f);
  std::expected<void, ReadError> begin_value() { return {}; }
  std::expected<void, ReadError> leave_object(Frame& f) {
    cur_ = f.parent;
    return {};
  }

 private:
  const nlohmann::json* cur_;
  std::span<const Member> root_;
};

// Number held by a value (a non-negative signed integer counts as unsigned).
Number number_of(const nlohmann::json& v);

}  // namespace corvanelle::json
