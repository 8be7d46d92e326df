#include "chat/frame.hpp"

#include <array>
#include <cmath>
#include <span>

#include <fmt/format.h>

#include "json/describe.hpp"
#include "json/write.hpp"

namespace corvanelle::chat {
namespace {

// ---- writing ------------------------------------------------------------------------------------------

struct Writer {
  std::string& out;
  bool first = true;

  void key(std::string_view k) {
    if (!first) out.push_back(',');
    first = false;
    json::write_string(out, k);
    out.push_back(':');
  }
  void str(std::string_view k, const std::string& v) {
    key(k);
    json::write_string(out, v);
  }
  void opt_str(std::string_view k, const std::optional<std::string>& v, bool omit) {
    if (!v && omit) return;
    key(k);
    if (v)
      json::write_string(out, *v);
    else
      out += "null";
  }
  void u64(std::string_view k, std::uint64_t v) {
    key(k);
    out += fmt::format("{}", v);
  }
  void opt_u64(std::string_view k, const std::optional<std::uint64_t>& v, bool omit) {
    if (!v && omit) return;
    key(k);
    out += v ? fmt::format("{}", *v) : std::string("null");
  }
  void f64(std::string_view k, double v) {
    key(k);
    json::write_double(out, v);
  }
  void value(std::string_view k, const nlohmann::json& v) {
    key(k);
    json::write_value(out, v);
  }
  void list(std::string_view k, const std::vector<std::string>& v) {
    key(k);
    out.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out.push_back(',');
      json::write_string(out, v[i]);
    }
    out.push_back(']');
  }
};

constexpr bool kNull = false;  // absent is written as null
constexpr bool kOmit = true;   // absent is left out

void write_usage(std::string& out, const TokenUsage& u) {
  out.push_back('{');
  Writer w{out};
  w.u64("inputTokens", u.input_tokens);
  w.u64("outputTokens", u.output_tokens);
  w.opt_u64("cacheReadTokens", u.cache_read_tokens, kNull);
  w.opt_u64("cacheCreationTokens", u.cache_creation_tokens, kNull);
  w.opt_u64("costUsdMicros", u.cost_usd_micros, kOmit);
  out.push_back('}');
}

struct DataWriter {
  Writer w;
  using F = ChatFrame;
  void operator()(const F::Token& f) {
    w.str("text", f.text);
    w.opt_str("gatewayKind", f.gateway_kind, kNull);
  }
  void operator()(const F::Reasoning& f) { w.str("text", f.text); }
  void operator()(const F::StepStart& f) {
    w.str("toolName", f.tool_name);
    w.value("args", f.args);
    w.str("callId", f.call_id);
    w.opt_str("serverId", f.server_id, kOmit);
    w.opt_str("serverSlug", f.server_slug, kOmit);
    if (f.integrations) w.list("integrations", *f.integrations);
  }
  void operator()(const F::StepFinish& f) {
    w.str("callId", f.call_id);
    w.value("result", f.result);
    w.opt_str("error", f.error, kNull);
  }
  void operator()(const F::Plan& f) {
    w.str("intent", f.intent);
    w.value("plan", f.plan);
    w.opt_str("threadId", f.thread_id, kNull);
  }
  void operator()(const F::Confirm& f) {
    w.str("confirmId", f.confirm_id);
    w.str("summary", f.summary);
    w.opt_str("toolName", f.tool_name, kNull);
  }
  void operator()(const F::Question& f) {
    w.str("questionId", f.question_id);
    w.str("question", f.question);
    w.value("options", f.options);
    w.opt_str("actorLabel", f.actor_label, kOmit);
  }
  void operator()(const F::Clarify& f) { w.str("reason", f.reason); }
  void operator()(const F::Refused& f) { w.str("reason", f.reason); }
  void operator()(const F::Handoff& f) {
    w.str("agentId", f.agent_id);
    w.opt_str("taskId", f.task_id, kOmit);
    w.opt_str("threadId", f.thread_id, kNull);
  }
  void operator()(const F::AgentAddressed& f) {
    w.str("agentId", f.agent_id);
    w.opt_str("channel", f.channel, kNull);
    w.opt_str("senderHumanId", f.sender_human_id, kNull);
  }
  void operator()(const F::AgentWorking& f) {
    w.str("agentId", f.agent_id);
    w.str("agentName", f.agent_name);
    w.str("threadId", f.thread_id);
    w.opt_str("taskId", f.task_id, kOmit);
  }
  void operator()(const F::Accepted& f) { w.opt_str("requestId", f.request_id, kNull); }
  void operator()(const F::Final& f) {
    w.str("text", f.text);
    w.key("usage");
    write_usage(w.out, f.usage);
    w.opt_str("stoppedReason", f.stopped_reason, kOmit);
  }
  void operator()(const F::Cache& f) {
    w.u64("readTokens", f.read_tokens);
    w.u64("writeTokens", f.write_tokens);
    w.f64("ratio", f.ratio);
  }
  void operator()(const F::TextRetract& f) { w.u64("keep", f.keep); }
  void operator()(const F::ToolSearch& f) {
    w.str("query", f.query);
    w.u64("count", f.count);
    w.list("tools", f.tools);
    w.opt_str("error", f.error, kOmit);
  }
  void operator()(const F::Compaction& f) { w.opt_str("summary", f.summary, kNull); }
  void operator()(const F::Error& f) { w.str("message", f.message); }
  void operator()(const F::Done&) {}
};

// ---- reading ------------------------------------------------------------------------------------------

constexpr std::array<std::string_view, 20> variant_names = {
    "Token",   "Reasoning", "StepStart", "StepFinish",  "Plan",  "Confirm",      "Question",
    "Clarify", "Refused",   "Handoff",   "AgentAddressed", "AgentWorking", "Accepted", "Final",
    "Cache",   "TextRetract", "ToolSearch", "Compaction", "Error", "Done"};

enum class Type { str, opt_str, u64, opt_u64, f64, value, list, opt_list, usage };
enum class Rule { required, defaulted, optional };

struct Spec {
  std::string_view key;
  Type type;
  Rule rule;
  std::string_view alias = {};
};

using Fail = std::unexpected<std::string>;

std::expected<void, std::string> check_u64(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return {};
  if (v.is_number_integer()) {
    if (v.get<std::int64_t>() >= 0) return {};
    return Fail(json::invalid_value(json::describe(v), "u64"));
  }
  return Fail(json::invalid_type(json::describe(v), "u64"));
}

std::expected<TokenUsage, std::string> read_usage(const nlohmann::json& v);

std::expected<void, std::string> check(const nlohmann::json& v, Type type) {
  switch (type) {
    case Type::opt_str:
      if (v.is_null()) return {};
      [[fallthrough]];
    case Type::str:
      if (v.is_string()) return {};
      return Fail(json::invalid_type(json::describe(v), "a string"));
    case Type::opt_u64:
      if (v.is_null()) return {};
      [[fallthrough]];
    case Type::u64:
      return check_u64(v);
    case Type::f64:
      if (v.is_number()) return {};
      return Fail(json::invalid_type(json::describe(v), "f64"));
    case Type::value:
      return {};
    case Type::opt_list:
      if (v.is_null()) return {};
      [[fallthrough]];
    case Type::list:
      if (!v.is_array()) return Fail(json::invalid_type(json::describe(v), "a sequence"));
      for (const auto& e : v)
        if (!e.is_string()) return Fail(json::invalid_type(json::describe(e), "a string"));
      return {};
    case Type::usage: {
      auto u = read_usage(v);
      if (!u) return Fail(u.error());
      return {};
    }
  }
  return {};
}

// Examines the members of an object in ascending key order against the specs; fills `slots` (one per spec).
template <std::size_t N>
std::expected<void, std::string> read_fields(const nlohmann::json& object, const std::array<Spec, N>& specs,
                                             std::array<const nlohmann::json*, N>& slots) {
  slots.fill(nullptr);
  for (auto it = object.begin(); it != object.end(); ++it) {
    for (std::size_t i = 0; i < N; ++i) {
      if (it.key() != specs[i].key && (specs[i].alias.empty() || it.key() != specs[i].alias)) continue;
      if (slots[i] != nullptr) return Fail(json::duplicate_field(specs[i].key));
      if (auto ok = check(it.value(), specs[i].type); !ok) return ok;
      slots[i] = &it.value();
      break;
    }
  }
  for (std::size_t i = 0; i < N; ++i)
    if (slots[i] == nullptr && specs[i].rule == Rule::required) return Fail(json::missing_field(specs[i].key));
  return {};
}

constexpr std::array<Spec, 5> usage_specs = {{{"inputTokens", Type::u64, Rule::required},
                                              {"outputTokens", Type::u64, Rule::required},
                                              {"cacheReadTokens", Type::opt_u64, Rule::optional},
                                              {"cacheCreationTokens", Type::opt_u64, Rule::optional},
                                              {"costUsdMicros", Type::opt_u64, Rule::optional, "cost_usd_micros"}}};

std::uint64_t as_u64(const nlohmann::json* v) {
  if (v == nullptr || v->is_null()) return 0;
  return v->is_number_unsigned() ? v->get<std::uint64_t>() : static_cast<std::uint64_t>(v->get<std::int64_t>());
}
std::optional<std::uint64_t> as_opt_u64(const nlohmann::json* v) {
  if (v == nullptr || v->is_null()) return std::nullopt;
  return as_u64(v);
}
std::string as_str(const nlohmann::json* v) { return v ? v->get<std::string>() : std::string(); }
std::optional<std::string> as_opt_str(const nlohmann::json* v) {
  if (v == nullptr || v->is_null()) return std::nullopt;
  return v->get<std::string>();
}
nlohmann::json as_value(const nlohmann::json* v) { return v ? *v : nlohmann::json(); }
std::vector<std::string> as_list(const nlohmann::json* v) {
  std::vector<std::string> out;
  if (v && v->is_array())
    for (const auto& e : *v) out.push_back(e.get<std::string>());
  return out;
}
std::optional<std::vector<std::string>> as_opt_list(const nlohmann::json* v) {
  if (v == nullptr || v->is_null()) return std::nullopt;
  return as_list(v);
}

std::expected<TokenUsage, std::string> read_usage(const nlohmann::json& v) {
  std::array<const nlohmann::json*, 5> slots{};
  if (v.is_object()) {
    if (auto ok = read_fields(v, usage_specs, slots); !ok) return Fail(ok.error());
  } else if (v.is_array()) {
    const std::size_t n = v.size();
    for (std::size_t i = 0; i < n && i < 5; ++i) {
      if (auto ok = check(v[i], usage_specs[i].type); !ok) return Fail(ok.error());
      slots[i] = &v[i];
    }
    if (n < 5) return Fail(json::invalid_length(n, "struct TokenUsage with 5 elements"));
    if (n > 5) return Fail(json::invalid_length(n, "5 elements in sequence"));
  } else {
    return Fail(json::invalid_type(json::describe(v), "struct TokenUsage"));
  }
  return TokenUsage{as_u64(slots[0]), as_u64(slots[1]), as_opt_u64(slots[2]), as_opt_u64(slots[3]),
                    as_opt_u64(slots[4])};
}

template <std::size_t N, class Build>
std::expected<ChatFrame, std::string> read_kind(const nlohmann::json& data, const std::array<Spec, N>& specs,
                                                Build build) {
  std::array<const nlohmann::json*, N> slots{};
  if (auto ok = read_fields(data, specs, slots); !ok) return Fail(ok.error());
  return ChatFrame{build(slots)};
}

using S = Spec;
using T = Type;
using R = Rule;
using F = ChatFrame;

std::expected<ChatFrame, std::string> read_data(std::size_t kind, const nlohmann::json& d) {
  switch (kind) {
    case 0:
      return read_kind(d, std::array{S{"text", T::str, R::required}, S{"gatewayKind", T::opt_str, R::optional}},
                       [](auto& s) { return F::Token{as_str(s[0]), as_opt_str(s[1])}; });
    case 1:
      return read_kind(d, std::array{S{"text", T::str, R::required}},
                       [](auto& s) { return F::Reasoning{as_str(s[0])}; });
    case 2:
      return read_kind(d,
                       std::array{S{"toolName", T::str, R::required}, S{"args", T::value, R::defaulted},
                                  S{"callId", T::str, R::required}, S{"serverId", T::opt_str, R::optional},
                                  S{"serverSlug", T::opt_str, R::optional},
                                  S{"integrations", T::opt_list, R::optional}},
                       [](auto& s) {
                         return F::StepStart{as_str(s[0]),     as_value(s[1]),     as_str(s[2]),
                                             as_opt_str(s[3]), as_opt_str(s[4]), as_opt_list(s[5])};
                       });
    case 3:
      return read_kind(d,
                       std::array{S{"callId", T::str, R::required}, S{"result", T::value, R::defaulted},
                                  S{"error", T::opt_str, R::optional}},
                       [](auto& s) { return F::StepFinish{as_str(s[0]), as_value(s[1]), as_opt_str(s[2])}; });
    case 4:
      return read_kind(d,
                       std::array{S{"intent", T::str, R::required}, S{"plan", T::value, R::required},
                                  S{"threadId", T::opt_str, R::optional}},
                       [](auto& s) { return F::Plan{as_str(s[0]), as_value(s[1]), as_opt_str(s[2])}; });
    case 5:
      return read_kind(d,
                       std::array{S{"confirmId", T::str, R::required}, S{"summary", T::str, R::required},
                                  S{"toolName", T::opt_str, R::optional}},
                       [](auto& s) { return F::Confirm{as_str(s[0]), as_str(s[1]), as_opt_str(s[2])}; });
    case 6:
      return read_kind(d,
                       std::array{S{"questionId", T::str, R::required}, S{"question", T::str, R::required},
                                  S{"options", T::value, R::defaulted}, S{"actorLabel", T::opt_str, R::optional}},
                       [](auto& s) {
                         return F::Question{as_str(s[0]), as_str(s[1]), as_value(s[2]), as_opt_str(s[3])};
                       });
    case 7:
      return read_kind(d, std::array{S{"reason", T::str, R::required}},
                       [](auto& s) { return F::Clarify{as_str(s[0])}; });
    case 8:
      return read_kind(d, std::array{S{"reason", T::str, R::required}},
                       [](auto& s) { return F::Refused{as_str(s[0])}; });
    case 9:
      return read_kind(d,
                       std::array{S{"agentId", T::str, R::required}, S{"taskId", T::opt_str, R::optional},
                                  S{"threadId", T::opt_str, R::optional}},
                       [](auto& s) { return F::Handoff{as_str(s[0]), as_opt_str(s[1]), as_opt_str(s[2])}; });
    case 10:
      return read_kind(d,
                       std::array{S{"agentId", T::str, R::required}, S{"channel", T::opt_str, R::optional},
                                  S{"senderHumanId", T::opt_str, R::optional}},
                       [](auto& s) { return F::AgentAddressed{as_str(s[0]), as_opt_str(s[1]), as_opt_str(s[2])}; });
    case 11:
      return read_kind(d,
                       std::array{S{"agentId", T::str, R::required}, S{"agentName", T::str, R::required},
                                  S{"threadId", T::str, R::required}, S{"taskId", T::opt_str, R::optional}},
                       [](auto& s) {
                         return F::AgentWorking{as_str(s[0]), as_str(s[1]), as_str(s[2]), as_opt_str(s[3])};
                       });
    case 12:
      return read_kind(d, std::array{S{"requestId", T::opt_str, R::optional}},
                       [](auto& s) { return F::Accepted{as_opt_str(s[0])}; });
    case 13:
      return read_kind(d,
                       std::array{S{"text", T::str, R::required}, S{"usage", T::usage, R::required},
                                  S{"stoppedReason", T::opt_str, R::optional, "stopped_reason"}},
                       [](auto& s) { return F::Final{as_str(s[0]), *read_usage(*s[1]), as_opt_str(s[2])}; });
    case 14:
      return read_kind(d,
                       std::array{S{"readTokens", T::u64, R::required, "read_tokens"},
                                  S{"writeTokens", T::u64, R::required, "write_tokens"},
                                  S{"ratio", T::f64, R::required}},
                       [](auto& s) { return F::Cache{as_u64(s[0]), as_u64(s[1]), s[2]->template get<double>()}; });
    case 15:
      return read_kind(d, std::array{S{"keep", T::u64, R::required}},
                       [](auto& s) { return F::TextRetract{as_u64(s[0])}; });
    case 16:
      return read_kind(d,
                       std::array{S{"query", T::str, R::required}, S{"count", T::u64, R::defaulted},
                                  S{"tools", T::list, R::defaulted}, S{"error", T::opt_str, R::optional}},
                       [](auto& s) { return F::ToolSearch{as_str(s[0]), as_u64(s[1]), as_list(s[2]), as_opt_str(s[3])}; });
    case 17:
      return read_kind(d, std::array{S{"summary", T::opt_str, R::optional}},
                       [](auto& s) { return F::Compaction{as_opt_str(s[0])}; });
    case 18:
      return read_kind(d, std::array{S{"message", T::str, R::required}},
                       [](auto& s) { return F::Error{as_str(s[0])}; });
    default:
      return ChatFrame{F::Done{}};
  }
}

std::expected<std::size_t, std::string> kind_index(std::string_view name) {
  for (std::size_t i = 0; i < std::size(chat_frame_kinds); ++i)
    if (chat_frame_kinds[i] == name) return i;
  return Fail(json::unknown_variant(name, std::span<const std::string_view>(chat_frame_kinds)));
}

std::expected<std::size_t, std::string> read_kind_value(const nlohmann::json& v) {
  if (v.is_string()) return kind_index(v.get_ref<const std::string&>());
  if (v.is_object()) {
    if (v.size() != 1) return Fail(json::invalid_value("map", "map with a single key"));
    auto index = kind_index(v.begin().key());
    if (!index) return index;
    if (!v.begin().value().is_null()) return Fail(json::invalid_type(json::describe(v.begin().value()), "unit"));
    return index;
  }
  return Fail(json::invalid_type(json::describe(v), "string or map"));
}

}  // namespace

std::string_view chat_frame_kind(const ChatFrame& frame) { return chat_frame_kinds[frame.value.index()]; }

void write_chat_frame_to(std::string& out, const ChatFrame& frame) {
  out += R"({"kind":")";
  out += chat_frame_kind(frame);
  out += R"(","data":{)";
  std::visit(DataWriter{Writer{out}}, frame.value);
  out += "}}";
}

std::string write_chat_frame(const ChatFrame& frame) {
  std::string out;
  out.reserve(128);
  write_chat_frame_to(out, frame);
  return out;
}

std::expected<ChatFrame, std::string> read_chat_frame_value(const nlohmann::json& value) {
  if (!value.is_object()) return Fail(json::invalid_type(json::describe(value), "adjacently tagged enum ChatFrame"));
  const auto kind = value.find("kind");
  std::size_t index = 0;
  if (kind != value.end()) {
    auto found = read_kind_value(*kind);
    if (!found) return Fail(found.error());
    index = *found;
  } else {
    return Fail(json::missing_field("kind"));
  }
  const auto data = value.find("data");
  if (data == value.end()) return Fail(json::missing_field("data"));
  if (!data->is_object()) {
    return Fail(json::invalid_type(json::describe(*data), fmt::format("struct variant ChatFrame::{}", variant_names[index])));
  }
  return read_data(index, *data);
}

}  // namespace corvanelle::chat
