// Lexical path handling: no file system access.
#pragma once

#include <string>
#include <string_view>

namespace haldrin {

// The shortest path equal to `path` by purely lexical processing: repeated
// separators become one, "." elements go, ".." elements remove the element
// before them where there is one (and at the root are dropped), a trailing
// separator goes. An empty result is ".".
std::string cleanPath(std::string_view path);

// The parts joined with "/" and cleaned; empty parts are skipped. All parts
// empty gives "".
std::string joinPath(std::string_view a, std::string_view b);
std::string joinPath(std::string_view a, std::string_view b,
                     std::string_view c);

// The directory part of `path`: everything before the last "/", cleaned;
// "." when there is no "/".
std::string parentDirectory(std::string_view path);

} // namespace haldrin
