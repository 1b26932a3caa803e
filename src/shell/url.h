// The one reading of a URL's beginning that every rule uses: the scheme and
// the authority's host and port. Input is URL text as a web engine reports
// it; nothing is decoded or normalised here, so each rule decides about case
// and defaults itself.
#pragma once

#include <optional>
#include <string_view>

namespace k7m::shell {

struct UrlParts {
  std::string_view scheme;  // as written
  // Only for URLs with an authority ("scheme://…"); both empty otherwise.
  bool has_authority = false;
  // Without user info and port; IPv6 literals keep their brackets. Empty
  // where the authority names none, or its IPv6 literal is not closed.
  std::string_view host;
  std::string_view port;  // as written, after ':'; may hold anything
  // False when something other than ':' follows an IPv6 literal.
  bool well_formed_port = true;
};

// Nullopt when the text does not start with a valid scheme (a letter, then
// letters, digits, '+', '-' or '.', then ':').
std::optional<UrlParts> parse_url(std::string_view url);

// True when `a` and `b` are equal letter for letter, ASCII case aside.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace k7m::shell
