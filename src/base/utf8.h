// Strict UTF-8 validity, as Unicode defines it: no overlong forms, no
// surrogates (U+D800..U+DFFF), nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/event.h"

namespace quorvel {

bool is_valid_utf8(std::string_view bytes) noexcept;

// The path's bytes as text when they are valid UTF-8; nullopt otherwise.
// The view refers into `path`.
std::optional<std::string_view> path_utf8(const Path& path) noexcept;

// At the start of `rest` (not empty, its first byte not ASCII): the length
// of the well-formed character there, or, negated, the length of the
// maximal subpart of an ill-formed one (at least 1): the bytes that one
// U+FFFD stands for.
int utf8_sequence(std::string_view rest) noexcept;

// The most bytes kept of one text from outside (a window name, a stream's
// or a client's property): a title longer than this says nothing more.
inline constexpr std::size_t kMostOutsideTextBytes = 1024;

// A text from outside made into what every event text must be: valid UTF-8
// of at most `most_bytes` bytes. Each ill-formed part becomes U+FFFD, one
// per maximal subpart as CPython's "replace" decoder does, and the text is
// cut only where a character ends. A source that may have cut the text
// itself (a length-limited read) should pass up to three bytes more than it
// keeps: a character it split then lies past `most_bytes` and is dropped
// rather than replaced.
std::string valid_utf8(std::string_view bytes, std::size_t most_bytes = kMostOutsideTextBytes);

}  // namespace quorvel
