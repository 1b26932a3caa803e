// A page's notification texts as the desktop's notification server gets
// them. The server is another program with rules of its own: some read
// markup in the body (and some in the title too), most honour Unicode's
// bidirectional controls. Either would let a page show on the desktop a
// text other than the one it sent ("evil.test" turned around to read like
// a trusted name), so what goes out is plain, in the order it was written.
#pragma once

#include <string>
#include <string_view>

namespace k7m::shell {

// Without Unicode's bidirectional formatting characters (the embeddings,
// overrides and isolates, and the marks LRM, RLM and ALM); everything
// else, right-to-left letters included, stays.
std::string without_bidi_controls(std::string_view utf8);

// The body for a server that reads markup in it: & < > as entities, so
// they show as themselves.
std::string escaped_for_markup(std::string_view utf8);

// The title for a server that reads markup in the body. The protocol keeps
// the title plain and most servers show it as it is, so entities would show
// there literally; the characters markup is made of become look-alikes
// that no server takes for markup.
std::string title_safe_from_markup(std::string_view utf8);

}  // namespace k7m::shell
