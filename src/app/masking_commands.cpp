// Command wrappers of masking: each reads its arguments, runs the masking command within the call and
// answers with JSON whose members keep their documented order, or with the plain failure message.
#include <cstdint>

#include "app/args.hpp"
#include "app/handlers.hpp"
#include "masking/commands.hpp"
#include "masking/document.hpp"

namespace corvanelle::app::handlers {

Inline mask_text(AppState& st, const fw::Invocation& inv) {
  auto args = read_args<std::string, std::optional<std::string>, std::optional<std::vector<masking::Promotion>>,
                        std::uint64_t, std::optional<std::vector<masking::MentionSpan>>>(
      inv, "text", "vaultId", "promote", "unmaskedAttachments", "mentions");
  if (!args) return fw::fail(args.error());
  auto& [text, vault_id, promote, attachments, mentions] = *args;
  return to_result(masking::mask_text(st.vaults, text, std::move(vault_id), promote.value_or(std::vector<masking::Promotion>{}),
                                      attachments, mentions.value_or(std::vector<masking::MentionSpan>{})));
}

Inline unmask_text(AppState& st, const fw::Invocation& inv) {
  auto args = read_args<std::string, std::string>(inv, "vaultId", "text");
  if (!args) return fw::fail(args.error());
  auto& [vault_id, text] = *args;
  return to_result(masking::unmask_text(st.vaults, vault_id, text));
}

Inline mask_vault_status(AppState& st, const fw::Invocation& inv) {
  auto args = read_args<std::string>(inv, "vaultId");
  if (!args) return fw::fail(args.error());
  return to_result(masking::mask_vault_status(st.vaults, std::get<0>(*args)));
}

Inline mask_vault_close(AppState& st, const fw::Invocation& inv) {
  auto args = read_args<std::string>(inv, "vaultId");
  if (!args) return fw::fail(args.error());
  return to_result(masking::mask_vault_close(st.vaults, std::get<0>(*args)));
}

Inline mask_lease_release(AppState& st, const fw::Invocation& inv) {
  auto args = read_args<std::string, std::string>(inv, "vaultId", "leaseId");
  if (!args) return fw::fail(args.error());
  auto& [vault_id, lease_id] = *args;
  return to_result(masking::mask_lease_release(st.vaults, vault_id, lease_id));
}

// Runs on a framework worker thread, never the GUI's: the document worker may take up to 30 s, and the
// framework starts another worker for the calls that arrive meanwhile.
Inline mask_document(AppState& st, const fw::Invocation& inv) {
  std::optional<std::string_view> body;
  std::optional<std::string_view> header;
  if (const auto* raw = std::get_if<fw::RawBody>(&inv.payload)) {
    body = raw->bytes;
    if (auto it = raw->headers.find("x-corvanelle-upload"); it != raw->headers.end()) header = it->second;
  }
  return to_result(masking::mask_document(st.vaults, body, header));
}

}  // namespace corvanelle::app::handlers
