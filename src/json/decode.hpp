// Table-driven decoders: built-in types, records described by `Record<T>`, string enums described by
// `Enum<T>` and tagged unions described by `Union<T>`. The same decoder reads a parsed value (errors without
// position) or JSON text straight away (errors with " at line L column C").
//
//   struct ButtonRect { double right, top, width, height; };
//   template <> struct json::Record<ButtonRect> {
//     static constexpr std::string_view name = "ButtonRect";
//     static constexpr auto fields = std::make_tuple(json::field("right", &ButtonRect::right), ...);
//   };
//
// Record options (all optional static members): `array_form` (default true: the values in declared order as
// a JSON array are accepted too), `deny_unknown` (default false: unknown keys are skipped), `rest` (a pointer
// to a nlohmann::json member that keeps every unknown member; written back after the named ones).
// Field options: `.alias("k")` another key read for the field; `.defaulted()` / `.defaulted(fn)` a missing key
// gives the value-initialised member / fn(); `.omit_absent()` the writer leaves the key out when the member is
// an empty optional or a JSON null. A std::optional member reads absent or null as empty; every other member
// without a default is required ("missing field `k`").
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "json/describe.hpp"
#include "json/reader.hpp"
#include "json/value_source.hpp"

namespace corvanelle::json {

// Left undefined: a type becomes a record by specialising this with `name` and `fields`, and
// RecordType only tests for `fields`. The optional `array_form`, `deny_unknown` and `rest` members
// are read through the record_* helpers below, which fall back to true, false and absent.
template <class T>
struct Record;  // name, fields [, array_form, deny_unknown]
template <class T>
struct Enum;  // name, values: std::array<std::pair<std::string_view, T>, N>
// `tag` is the member that names the variant. With `content`, that member holds the variant's
// fields (adjacent form); without it, the fields share the tag's object (internal form).
// Alternatives must be listed in the std::variant's type order, since the index found by tag is
// passed to emplace<I>.
template <class T>
struct Union;  // name, tag [, content], alternatives: std::tuple of alt<V>(tag value, variant name)

// One record member as the decoder sees it. field() builds it, and each option call returns a
// changed copy, so options chain in a constexpr `fields` tuple.
template <class C, class M>
struct Field {
  using Class = C;
  using Type = M;
  std::string_view key;
  M C::*member;
  // Two alias slots; an empty view marks a slot as unused.
  std::array<std::string_view, 2> aliases{};
  bool has_default = false;
  // Read only when has_default is set; null means the member is value-initialised instead (see
  // set_default).
  M (*make_default)() = nullptr;
  bool omit_when_absent = false;

  // Fills the first empty slot. Once both slots hold an alias, a further alias is not stored.
  constexpr Field alias(std::string_view other) const {
    Field f = *this;
    for (auto& a : f.aliases) {
      if (a.empty()) {
        a = other;
        break;
      }
    }
    return f;
  }
  constexpr Field defaulted(M (*fn)() = nullptr) const {
    Field f = *this;
    f.has_default = true;
    f.make_default = fn;
    return f;
  }
  constexpr Field omit_absent() const {
    Field f = *this;
    f.omit_when_absent = true;
    return f;
  }
  // find_field takes the first field in declared order that matches, so a key shared by two fields
  // always goes to the earlier one.
  constexpr bool matches(std::string_view k) const {
    if (k == key) return true;
    for (auto a : aliases)
      if (!a.empty() && a == k) return true;
    return false;
  }
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view key, M C::*member) {
  return Field<C, M>{key, member};
}

template <class V>
struct Alt {
  using Type = V;
  std::string_view tag;   // the value of the tag member
  std::string_view name;  // the variant's name in error texts
};
template <class V>
constexpr Alt<V> alt(std::string_view tag, std::string_view name = {}) {
  // The tag doubles as the name in error texts unless a name is given.
  return Alt<V>{tag, name.empty() ? tag : name};
}

// ---- traits ----------------------------------------------------------------------------------------------------

template <class T>
concept RecordType = requires { Record<T>::fields; };
template <class T>
concept EnumType = requires { Enum<T>::values; };
template <class T>
concept UnionType = requires { Union<T>::alternatives; };

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class T, class C, class A>
struct is_string_map<std::map<std::string, T, C, A>> : std::true_type {};
template <class T>
struct is_tuple_like : std::false_type {};
template <class A, class B>
struct is_tuple_like<std::pair<A, B>> : std::true_type {};
template <class... Ts>
struct is_tuple_like<std::tuple<Ts...>> : std::true_type {};

// Not every Record specialisation declares these members, so each is probed with a
// requires-expression and the documented default is used otherwise.
template <class T>
constexpr bool record_array_form() {
  if constexpr (requires { Record<T>::array_form; })
    return Record<T>::array_form;
  else
    return true;
}
template <class T>
constexpr bool record_deny_unknown() {
  if constexpr (requires { Record<T>::deny_unknown; })
    return Record<T>::deny_unknown;
  else
    return false;
}
template <class T>
constexpr bool record_has_rest() {
  return requires { Record<T>::rest; };
}
template <class T>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;
}

// Rust-style names used as the "expected" part of integer errors, e.g. std::int32_t gives "i32".
template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "i8";
    if constexpr (sizeof(T) == 2) return "i16";
    if constexpr (sizeof(T) == 4) return "i32";
    if constexpr (sizeof(T) == 8) return "i64";
  } else {
    if constexpr (sizeof(T) == 1) return "u8";
    if constexpr (sizeof(T) == 2) return "u16";
    if constexpr (sizeof(T) == 4) return "u32";
    if constexpr (sizeof(T) == 8) return "u64";
  }
}

namespace detail {

using Result = std::expected<void, ReadError>;

inline std::unexpected<ReadError> fail(ReadError e) { return std::unexpected(std::move(e)); }

// After a container: the body's error wins (given the position after the container), then the closing one's.
template <class S>
Result close(S& s, Result body, Result closing) {
  // When the body failed, its error is the one kept, and any error from closing the container is
  // dropped.
  if (!body) return fail(s.fix(std::move(body.error())));
  return closing;
}

// Each element is passed with its index as an integral_constant, so callers can use the index at
// compile time (std::get<I>, emplace<I>) as well as compare it with a runtime index.
template <class F, class Tuple, std::size_t... I>
constexpr void for_each_index(Tuple&& t, F&& f, std::index_sequence<I...>) {
  (f(std::get<I>(t), std::integral_constant<std::size_t, I>{}), ...);
}
template <class Tuple, class F>
constexpr void for_each(Tuple&& t, F&& f) {
  for_each_index(t, f, std::make_index_sequence<std::tuple_size_v<std::remove_cvref_t<Tuple>>>{});
}

}  // namespace detail

template <class T, class S>
detail::Result read(S& s, T& out);

// ---- enums and variant names ------------------------------------------------------------------------------------

namespace detail {

// Looks a variant name up in `tags`; the index or the unknown-variant error.
template <std::size_t N>
std::expected<std::size_t, ReadError> lookup_variant(std::string_view name, const std::array<std::string_view, N>& tags) {
  // Linear scan in declared order; the error lists every known name through unknown_variant.
  for (std::size_t k = 0; k < N; ++k)
    if (tags[k] == name) return k;
  return std::unexpected(ReadError{unknown_variant(name, std::span<const std::string_view>(tags.data(), N))});
}

// A unit variant named by a JSON string, or by an object with that name as its one key and null as its value.
template <std::size_t N>
std::expected<std::size_t, ReadError> variant_from_value(const nlohmann::json& v,
                                                         const std::array<std::string_view, N>& tags) {
  // Accepted forms: "x" or {"x":null}. {"x":1} gives "invalid type: integer `1`, expected unit",
  // and {"a":null,"b":null} gives "invalid value: map, expected map with a single key".
  if (v.is_string()) return lookup_variant(v.get_ref<const std::string&>(), tags);
  if (v.is_object()) {
    if (v.size() != 1) return std::unexpected(ReadError{invalid_value("map", "map with a single key")});
    auto it = v.begin();
    auto idx = lookup_variant(it.key(), tags);
    if (!idx) return idx;
    if (!it.value().is_null()) return std::unexpected(ReadError{invalid_type(describe(it.value()), "unit")});
    return idx;
  }
  return std::unexpected(ReadError{invalid_type(describe(v), "string or map")});
}

template <class S, std::size_t N>
std::expected<std::size_t, ReadError> read_variant_name(S& s, const std::array<std::string_view, N>& tags) {
  // A string is read in place. An object is read whole and checked by variant_from_value, and
  // lookup errors are passed through s.fix like other errors built outside the source.
  auto k = s.peek();
  if (!k) return std::unexpected(k.error());
  if (*k == Kind::string) {
    auto name = s.read_string();
    if (!name) return std::unexpected(name.error());
    auto idx = lookup_variant(*name, tags);
    if (!idx) return std::unexpected(s.fix(idx.error()));
    return idx;
  }
  if (*k == Kind::object) {
    auto v = s.read_any();
    if (!v) return std::unexpected(v.error());
    auto idx = variant_from_value(*v, tags);
    if (!idx) return std::unexpected(s.fix(idx.error()));
    return idx;
  }
  return std::unexpected(s.invalid_type("string or map"));
}

template <class T>
constexpr auto enum_tags() {
  constexpr auto& values = Enum<T>::values;
  std::array<std::string_view, std::tuple_size_v<std::remove_cvref_t<decltype(values)>>> tags{};
  // Keeps Enum<T>::values order, so the index from read_variant_name maps straight back to
  // values[k].second.
  for (std::size_t k = 0; k < tags.size(); ++k) tags[k] = values[k].first;
  return tags;
}

template <class T>
constexpr auto union_tags() {
  constexpr auto& alts = Union<T>::alternatives;
  std::array<std::string_view, std::tuple_size_v<std::remove_cvref_t<decltype(alts)>>> tags{};
  std::size_t k = 0;
  // Keeps alternative order, so a found index equals the variant index used by read_alternative.
  for_each(alts, [&](const auto& a, auto) { tags[k++] = a.tag; });
  return tags;
}

// ---- records ---------------------------------------------------------------------------------------------------

template <class T>
std::string record_expecting() {
  return fmt::format("struct {}", Record<T>::name);
}

template <class T, class Fn>
void with_field(std::size_t index, Fn&& fn) {
  for_each(Record<T>::fields, [&](const auto& f, auto I) {
    if (I == index) fn(f);
  });
}

template <class T>
int find_field(std::string_view key) {
  // -1 when no key or alias matches.
  int found = -1;
  for_each(Record<T>::fields, [&](const auto& f, auto I) {
    if (found < 0 && f.matches(key)) found = static_cast<int>(I.value);
  });
  return found;
}

template <class F>
void set_default(const F& f, typename F::Class& out) {
  if (f.make_default)
    out.*(f.member) = f.make_default();
  else
    out.*(f.member) = typename F::Type{};
}

template <class T, class S>
Result read_record_map(S& s, T& out) {
  constexpr std::size_t n = field_count<T>();
  // Marks the fields already read. It serves both to refuse a repeated key and, after the loop, to
  // find the fields that still need a default.
  std::array<bool, n> seen{};
  // Reset before reading, so members kept in `out` from an earlier value never carry over.
  if constexpr (record_has_rest<T>()) out.*(Record<T>::rest) = nlohmann::json::object();
  auto frame = s.enter_object();
  if (!frame) return fail(frame.error());
  Result r;
  for (;;) {
    auto key = s.next_key(*frame);
    if (!key) {
      r = fail(key.error());
      break;
    }
    if (!*key) break;
    const int idx = find_field<T>(**key);
    if (idx < 0) {
      // The error lists only primary keys, not aliases, e.g. "unknown field `x`, expected `right`
      // or `top`".
      if constexpr (record_deny_unknown<T>()) {
        std::array<std::string_view, n> keys{};
        for_each(Record<T>::fields, [&](const auto& f, auto I) { keys[I] = f.key; });
        r = fail(ReadError{unknown_field(**key, std::span<const std::string_view>(keys.data(), n))});
        break;
      }
      // begin_value is called before every member value, whether it is kept, skipped or read.
      if (auto c = s.begin_value(); !c) {
        r = c;
        break;
      }
      if constexpr (record_has_rest<T>()) {
        auto v = s.read_any();
        if (!v) {
          r = fail(v.error());
          break;
        }
        auto& rest = out.*(Record<T>::rest);
        if (!rest.is_object()) rest = nlohmann::json::object();
        if (rest.contains(**key)) {  // a kept member given twice is refused like a named one
          r = fail(ReadError{duplicate_field(**key)});
          break;
        }
        rest[std::move(**key)] = std::move(*v);
      } else if (auto sk = s.skip(); !sk) {
        r = sk;
        break;
      }
      continue;
    }
    // A key and its alias both given count as one field, e.g. with alias "r" for "right",
    // {"right":1,"r":2} fails with "duplicate field `right`".
    if (seen[static_cast<std::size_t>(idx)]) {
      with_field<T>(static_cast<std::size_t>(idx), [&](const auto& f) { r = fail(ReadError{duplicate_field(f.key)}); });
      break;
    }
    seen[static_cast<std::size_t>(idx)] = true;
    if (auto c = s.begin_value(); !c) {
      r = c;
      break;
    }
    with_field<T>(static_cast<std::size_t>(idx), [&](const auto& f) { r = read(s, out.*(f.member)); });
    if (!r) break;
  }
  // Runs only when every member was read. Absent fields get their default, an optional becomes
  // empty, and anything else fails. Only the first missing field in declared order is reported,
  // because the lambda returns once r has failed.
  if (r) {
    for_each(Record<T>::fields, [&](const auto& f, auto I) {
      if (!r || seen[I]) return;
      using M = typename std::remove_cvref_t<decltype(f)>::Type;
      if (f.has_default)
        set_default(f, out);
      else if constexpr (is_optional<M>::value)
        out.*(f.member) = std::nullopt;
      else
        r = fail(ReadError{missing_field(f.key)});
    });
  }
  // The object is always left, even after an error, so close() can pick the right error.
  Result closing = s.leave_object(*frame);
  return close(s, std::move(r), std::move(closing));
}

template <class T, class S>
Result read_record_seq(S& s, T& out, std::string_view expecting) {
  constexpr std::size_t n = field_count<T>();
  auto frame = s.enter_array();
  if (!frame) return fail(frame.error());
  Result r;
  bool ended = false;
  for_each(Record<T>::fields, [&](const auto& f, auto I) {
    if (!r) return;
    if (!ended) {
      auto more = s.next_element(*frame);
      if (!more) {
        r = fail(more.error());
        return;
      }
      // After the end is seen, next_element is not called again; the remaining fields only take
      // defaults.
      ended = !*more;
    }
    if (ended) {
      if (f.has_default)
        set_default(f, out);
      else
        r = fail(ReadError{invalid_length(I, fmt::format("{} with {} elements", expecting, n))});
      return;
    }
    r = read(s, out.*(f.member));
  });
  Result closing = s.leave_array(*frame);
  return close(s, std::move(r), std::move(closing));
}

template <class T, class S>
Result read_record(S& s, T& out, std::string_view expecting) {
  auto k = s.peek();
  if (!k) return fail(k.error());
  if (*k == Kind::object) return read_record_map(s, out);
  // Objects are always accepted; arrays only when array_form allows them. Anything else reports
  // the record's expecting text, e.g. "invalid type: ..., expected struct ButtonRect".
  if (record_array_form<T>() && *k == Kind::array) return read_record_seq(s, out, expecting);
  return fail(s.invalid_type(expecting));
}

// ---- tagged unions ---------------------------------------------------------------------------------------------

template <class T>
constexpr std::string_view union_content() {
  if constexpr (requires { Union<T>::content; })
    return Union<T>::content;
  else
    return {};
}

// Builds the alternative `index` of T by reading it as a record from `s`.
template <class T, class S>
Result read_alternative(S& s, T& out, std::size_t index) {
  // The alternative is built value-initialised and stored only when its record read succeeds, so
  // `out` keeps its old value on failure. Its expecting text reads "struct variant U::name".
  Result r;
  for_each(Union<T>::alternatives, [&](const auto& a, auto I) {
    if (I != index) return;
    using V = typename std::remove_cvref_t<decltype(a)>::Type;
    V v{};
    r = read_record(s, v, fmt::format("struct variant {}::{}", Union<T>::name, a.name));
    if (r) out.template emplace<I>(std::move(v));
  });
  return r;
}

// Collects an object's members in the order they come, keeping duplicates.
struct Captured {
  // Keys and values in arrival order, duplicates included.
  std::vector<std::pair<std::string, nlohmann::json>> owned;
  // (key, pointer) pairs pointing into `owned`. They are built only after `owned` stops growing,
  // so the pointers stay valid as long as `owned` is not changed.
  std::vector<Member> members;
};

template <class S>
std::expected<void, ReadError> capture(S& s, Captured& c) {
  auto frame = s.enter_object();
  if (!frame) return fail(frame.error());
  Result r;
  for (;;) {
    auto key = s.next_key(*frame);
    if (!key) {
      r = fail(key.error());
      break;
    }
    if (!*key) break;
    if (auto col = s.begin_value(); !col) {
      r = col;
      break;
    }
    auto v = s.read_any();
    if (!v) {
      r = fail(v.error());
      break;
    }
    c.owned.emplace_back(std::move(**key), std::move(*v));
  }
  Result closing = s.leave_object(*frame);
  // The body's error wins over the closing one. Unlike close(), these are returned without s.fix.
  if (!r) return r;
  if (!closing) return closing;
  c.members.reserve(c.owned.size());
  for (const auto& [k, v] : c.owned) c.members.emplace_back(k, &v);
  return {};
}

template <class T>
Result read_union_members(std::span<const Member> members, T& out) {
  // Internal form: the tag must be a string, and every other member is read as the variant's
  // record, e.g. {"kind":"a","x":1} reads alternative `a` from {"x":1}. Adjacent form: the tag may
  // be "name" or {"name":null}, the content member is read as the record, and all other members
  // are ignored.
  constexpr auto tags = union_tags<T>();
  constexpr std::string_view tag = Union<T>::tag;
  constexpr std::string_view content = union_content<T>();
  std::optional<std::size_t> variant;
  if constexpr (content.empty()) {
    // The tag and the variant's fields share one object.
    std::vector<Member> rest;
    for (const auto& m : members) {
      if (m.first == tag) {
        if (variant) return fail(ReadError{duplicate_field(tag)});
        if (!m.second->is_string()) return fail(ReadError{invalid_type(describe(*m.second), "variant identifier")});
        auto idx = lookup_variant(m.second->template get_ref<const std::string&>(), tags);
        if (!idx) return fail(idx.error());
        variant = *idx;
      } else {
        rest.push_back(m);
      }
    }
    if (!variant) return fail(ReadError{missing_field(tag)});
    ValueSource vs{std::span<const Member>(rest)};
    return read_alternative(vs, out, *variant);
  } else {
    // The tag names the variant; the content member holds its fields.
    const nlohmann::json* body = nullptr;
    bool done = false;
    for (const auto& m : members) {
      if (m.first == tag) {
        if (variant) return fail(ReadError{duplicate_field(tag)});
        auto idx = variant_from_value(*m.second, tags);
        if (!idx) return fail(idx.error());
        variant = *idx;
      } else if (m.first == content) {
        if (body) return fail(ReadError{duplicate_field(content)});
        body = m.second;
      } else {
        continue;
      }
      // The variant is decoded as soon as both tag and content have appeared, so their order does
      // not matter. The loop then goes on, so a later repeated tag or content is still refused.
      if (variant && body && !done) {
        ValueSource vs(*body);
        if (auto r = read_alternative(vs, out, *variant); !r) return r;
        done = true;
      }
    }
    if (!variant) return fail(ReadError{missing_field(tag)});
    if (!body) return fail(ReadError{missing_field(content)});
    return {};
  }
}

template <class T, class S>
Result read_union(S& s, T& out) {
  // Anything but an object fails before capture, e.g. "... expected adjacently tagged enum
  // InboxFrame".
  auto k = s.peek();
  if (!k) return fail(k.error());
  if (*k != Kind::object) {
    constexpr bool adjacent = !union_content<T>().empty();
    return fail(s.invalid_type(fmt::format("{} tagged enum {}", adjacent ? "adjacently" : "internally", Union<T>::name)));
  }
  Captured c;
  if (auto r = capture(s, c); !r) return r;
  auto r = read_union_members(std::span<const Member>(c.members), out);
  // Errors from read_union_members come from ValueSource over captured values, so they are passed
  // through s.fix here.
  if (!r) return fail(s.fix(std::move(r.error())));
  return r;
}

template <class T, std::size_t... I, class S>
Result read_tuple(S& s, T& out, std::index_sequence<I...>) {
  // Every slot is required. A short array fails at the first missing index, e.g. [1] for a pair
  // gives "invalid length 1, expected a tuple of size 2".
  constexpr std::size_t n = sizeof...(I);
  const std::string expecting = fmt::format("a tuple of size {}", n);
  auto k = s.peek();
  if (!k) return fail(k.error());
  if (*k != Kind::array) return fail(s.invalid_type(expecting));
  auto frame = s.enter_array();
  if (!frame) return fail(frame.error());
  Result r;
  auto one = [&](auto& slot, std::size_t index) {
    if (!r) return;
    auto more = s.next_element(*frame);
    if (!more) {
      r = fail(more.error());
      return;
    }
    if (!*more) {
      r = fail(ReadError{invalid_length(index, expecting)});
      return;
    }
    r = read(s, slot);
  };
  (one(std::get<I>(out), I), ...);
  Result closing = s.leave_array(*frame);
  return close(s, std::move(r), std::move(closing));
}

}  // namespace detail

// ---- the one entry for every type -------------------------------------------------------------------------------

template <class T, class S>
detail::Result read(S& s, T& out) {
  using detail::fail;
  // The branches are tried in order: record, union, enum, raw JSON, optional, then built-ins. A
  // type described both as a record and as a union is therefore read as a record.
  if constexpr (RecordType<T>) {
    return detail::read_record(s, out, detail::record_expecting<T>());
  } else if constexpr (UnionType<T>) {
    return detail::read_union(s, out);
  } else if constexpr (EnumType<T>) {
    // Enums use the same name forms as unit variants: "x" or {"x":null}.
    constexpr auto tags = detail::enum_tags<T>();
    auto idx = detail::read_variant_name(s, tags);
    if (!idx) return fail(idx.error());
    out = Enum<T>::values[*idx].second;
    return {};
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    auto v = s.read_any();
    if (!v) return fail(v.error());
    out = std::move(*v);
    return {};
  } else if constexpr (is_optional<T>::value) {
    // Null is consumed and gives an empty optional. Any other value is read as the inner type into
    // a fresh value, so `out` is left unchanged on failure.
    auto k = s.peek();
    if (!k) return fail(k.error());
    if (*k == Kind::null) {
      if (auto r = s.read_null(); !r) return r;
      out = std::nullopt;
      return {};
    }
    typename T::value_type v{};
    if (auto r = read(s, v); !r) return r;
    out = std::move(v);
    return {};
  } else {
    auto k = s.peek();
    if (!k) return fail(k.error());
    // No conversion between kinds: a number where a string is expected fails with "invalid type".
    if constexpr (std::is_same_v<T, std::string>) {
      if (*k != Kind::string) return fail(s.invalid_type("a string"));
      auto v = s.read_string();
      if (!v) return fail(v.error());
      out = std::move(*v);
      return {};
    } else if constexpr (std::is_same_v<T, bool>) {
      if (*k != Kind::boolean) return fail(s.invalid_type("a boolean"));
      auto v = s.read_bool();
      if (!v) return fail(v.error());
      out = *v;
      return {};
    } else if constexpr (std::is_integral_v<T>) {
      constexpr auto name = int_name<T>();
      if (*k != Kind::number) return fail(s.invalid_type(name));
      auto n = s.read_number();
      if (!n) return fail(n.error());
      switch (n->tag) {
        case Number::unsigned_int:
          // E.g. 300 read as std::uint8_t gives "invalid value: integer `300`, expected u8".
          if (n->u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
            return fail(s.fix(ReadError{invalid_value(describe(*n), name)}));
          out = static_cast<T>(n->u);
          return {};
        case Number::signed_int:
          // An unsigned target refuses every signed_int value; a signed target checks it only
          // against the lower bound here.
          if constexpr (std::is_unsigned_v<T>) {
            return fail(s.fix(ReadError{invalid_value(describe(*n), name)}));
          } else {
            if (n->i < static_cast<std::int64_t>(std::numeric_limits<T>::min()))
              return fail(s.fix(ReadError{invalid_value(describe(*n), name)}));
            out = static_cast<T>(n->i);
            return {};
          }
        // A floating value is never narrowed to an integer: 1.5 as std::int32_t gives "invalid
        // type: floating point `1.5`, expected i32".
        case Number::floating: break;
      }
      return fail(s.fix(ReadError{invalid_type(describe(*n), name)}));
    } else if constexpr (std::is_floating_point_v<T>) {
      // Any number kind is accepted and cast to T with no range check.
      constexpr std::string_view name = sizeof(T) == 4 ? "f32" : "f64";
      if (*k != Kind::number) return fail(s.invalid_type(name));
      auto n = s.read_number();
      if (!n) return fail(n.error());
      switch (n->tag) {
        case Number::unsigned_int: out = static_cast<T>(n->u); break;
        case Number::signed_int: out = static_cast<T>(n->i); break;
        case Number::floating: out = static_cast<T>(n->f); break;
      }
      return {};
    } else if constexpr (is_vector<T>::value) {
      if (*k != Kind::array) return fail(s.invalid_type("a sequence"));
      auto frame = s.enter_array();
      if (!frame) return fail(frame.error());
      detail::Result r;
      // Cleared first. Elements read before a failing one stay in `out`.
      out.clear();
      for (;;) {
        auto more = s.next_element(*frame);
        if (!more) {
          r = fail(more.error());
          break;
        }
        if (!*more) break;
        typename T::value_type v{};
        r = read(s, v);
        if (!r) break;
        out.push_back(std::move(v));
      }
      detail::Result closing = s.leave_array(*frame);
      return detail::close(s, std::move(r), std::move(closing));
    } else if constexpr (is_string_map<T>::value) {
      if (*k != Kind::object) return fail(s.invalid_type("a map"));
      auto frame = s.enter_object();
      if (!frame) return fail(frame.error());
      detail::Result r;
      out.clear();
      for (;;) {
        auto key = s.next_key(*frame);
        if (!key) {
          r = fail(key.error());
          break;
        }
        if (!*key) break;
        if (r = s.begin_value(); !r) break;
        typename T::mapped_type v{};
        r = read(s, v);
        if (!r) break;
        // A repeated key overwrites, so the last value wins.
        out.insert_or_assign(std::move(**key), std::move(v));
      }
      detail::Result closing = s.leave_object(*frame);
      return detail::close(s, std::move(r), std::move(closing));
    } else if constexpr (is_tuple_like<T>::value) {
      return detail::read_tuple(s, out, std::make_index_sequence<std::tuple_size_v<T>>{});
    } else {
      // Depends on T, so it fires only when a type reaches this branch.
      static_assert(sizeof(T) == 0, "no JSON decoder for this type");
    }
  }
}

// ---- entry points ----------------------------------------------------------------------------------------------

// Decodes a held value; the error is the message alone.
template <class T>
std::expected<T, std::string> decode(const nlohmann::json& v) {
  // The error position is dropped; only the message is returned.
  ValueSource s(v);
  T out{};
  if (auto r = read(s, out); !r) return std::unexpected(std::move(r.error().message));
  return out;
}

// Decodes JSON text; only white space may follow the value. Errors carry their position.
template <class T>
std::expected<T, ReadError> decode_text(std::string_view text) {
  // finish() refuses anything but white space after the value, so "1 2" fails even though the
  // first value decodes.
  TextSource s(text);
  T out{};
  if (auto r = read(s, out); !r) return std::unexpected(std::move(r.error()));
  if (auto r = s.finish(); !r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace corvanelle::json
