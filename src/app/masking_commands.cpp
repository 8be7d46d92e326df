// Command wrappers of masking: each reads its arguments, runs the masking command within the call and
// answers with JSON whose members keep their documented order, or with the plain failure message.
#include <cstdint>

#include "app/args.hpp"
#include "app/handlers.hpp"
#include "masking/commands.hpp"
#include "masking/document.hpp"

namespace corvanelle::app {
namespace {

fw::CommandResult answer(masking::CommandAnswer r) {
  if (!r) return fw::fail(std::move(r.error()));
  return fw::Reply{fw::JsonText{std::move(*r)}};
}

// Reads every argument in order; the first failure is the call's answer.
#define CORVANELLE_READ(var, expr)               \
  auto var = (expr);                             \
  if (!var) return fw::fail(std::move(var.error()))

fw::CommandResult mask_text(AppState& st, const fw::Invocation& inv) {
  CORVANELLE_READ(text, arg<std::string>(inv, "text"));
  CORVANELLE_READ(vault_id, opt_arg<std::string>(inv, "vaultId"));
  CORVANELLE_READ(promote, opt_arg<std::vector<masking::Promotion>>(inv, "promote"));
  CORVANELLE_READ(attachments, arg<std::uint64_t>(inv, "unmaskedAttachments"));
  CORVANELLE_READ(mentions, opt_arg<std::vector<masking::MentionSpan>>(inv, "mentions"));
  return answer(masking::mask_text(st.vaults, *text, std::move(*vault_id), promote->value_or(std::vector<masking::Promotion>{}),
                                   *attachments, mentions->value_or(std::vector<masking::MentionSpan>{})));
}

fw::CommandResult unmask_text(AppState& st, const fw::Invocation& inv) {
  CORVANELLE_READ(vault_id, arg<std::string>(inv, "vaultId"));
  CORVANELLE_READ(text, arg<std::string>(inv, "text"));
  return answer(masking::unmask_text(st.vaults, *vault_id, *text));
}

fw::CommandResult mask_vault_status(AppState& st, const fw::Invocation& inv) {
  CORVANELLE_READ(vault_id, arg<std::string>(inv, "vaultId"));
  return answer(masking::mask_vault_status(st.vaults, *vault_id));
}

fw::CommandResult mask_vault_close(AppState& st, const fw::Invocation& inv) {
  CORVANELLE_READ(vault_id, arg<std::string>(inv, "vaultId"));
  return answer(masking::mask_vault_close(st.vaults, *vault_id));
}

fw::CommandResult mask_lease_release(AppState& st, const fw::Invocation& inv) {
  CORVANELLE_READ(vault_id, arg<std::string>(inv, "vaultId"));
  CORVANELLE_READ(lease_id, arg<std::string>(inv, "leaseId"));
  return answer(masking::mask_lease_release(st.vaults, *vault_id, *lease_id));
}

#undef CORVANELLE_READ

// Runs on the framework's worker thread, never the GUI's: the document worker may take up to 30 s.
fw::CommandResult mask_document(AppState& st, const fw::Invocation& inv) {
  std::optional<std::string_view> body;
  std::optional<std::string_view> header;
  if (const auto* raw = std::get_if<fw::RawBody>(&inv.payload)) {
    body = raw->bytes;
    if (auto it = raw->headers.find("x-corvanelle-upload"); it != raw->headers.end()) header = it->second;
  }
  return answer(masking::mask_document(st.vaults, body, header));
}

}  // namespace

void register_masking_commands(HandlerTable& t) {
  set_handler(t, "mask_text", &mask_text);
  set_handler(t, "unmask_text", &unmask_text);
  set_handler(t, "mask_vault_status", &mask_vault_status);
  set_handler(t, "mask_vault_close", &mask_vault_close);
  set_handler(t, "mask_lease_release", &mask_lease_release);
  set_handler(t, "mask_document", &mask_document);
}

}  // namespace corvanelle::app
