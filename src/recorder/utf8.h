// Strict UTF-8 validity, as Unicode defines it: no overlong forms, no
// surrogates (U+D800..U+DFFF), nothing above U+10FFFF.
#pragma once

#include <optional>
#include <string_view>

#include "recorder/event.h"

namespace quorvel {

bool is_valid_utf8(std::string_view bytes) noexcept;

// The path's bytes as text when they are valid UTF-8; nullopt otherwise.
// The view refers into `path`.
std::optional<std::string_view> path_utf8(const Path& path) noexcept;

}  // namespace quorvel
