// Masking a document the user picked: its text is read by the document-text worker (a child process with
// size and time limits) and then masked like a text. Every failure is one plain message for the user.
#pragma once

#include <optional>
#include <string_view>

#include "masking/commands.hpp"
#include "masking/vault.hpp"
#include "pdf/extract_child.hpp"

namespace corvanelle::masking {

// The call's raw body (absent when the call carried JSON instead) and its "x-corvanelle-upload" header
// (absent when not sent). `worker` chooses the worker process; the default is this executable.
[[nodiscard]] CommandAnswer mask_document(VaultStore& store, std::optional<std::string_view> body,
                                          std::optional<std::string_view> header,
                                          const pdf::WorkerCommand& worker = {});

}  // namespace corvanelle::masking
