// HTML escaping for generated documents (the Clutter Report and any other page built as
// text): every value that comes from user data goes through here before it is written.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace pilvar {

// Replaces &, <, >, " and ' by character references (&amp; &lt; &gt; &quot; &#x27;).
// The result is safe as element text and inside a single- or double-quoted attribute
// value. Bytes are otherwise passed through unchanged, so UTF-8 text stays intact.
std::string html_escape(std::string_view text);

// Same as html_escape; names the intent at call sites that fill an attribute value.
inline std::string html_attr(std::string_view value) {
  return html_escape(value);
}

}  // namespace pilvar
