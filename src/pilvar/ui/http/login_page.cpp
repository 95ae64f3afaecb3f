// The server form's login page: a self-contained HTML document (no scripts or styles
// from elsewhere), so it works before the browser may load anything behind the gate.
#include <string>

#include "pilvar/ui/http/login_gate.h"

namespace pilvar::ui {
namespace {

// Ends with the body element open; login_page_html appends the content and closes it. The notice
// has a fixed position, which keeps it out of the flex layout, so the form stays centred whether
// or not a notice is shown.
constexpr std::string_view PAGE_HEAD = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Pilvar</title>
<link rel="icon" href="/favicon.svg">
<style>
body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;
 font-family:Inter,system-ui,-apple-system,"Segoe UI",Roboto,sans-serif;background:#f7f8fa;color:#1d2330}
.col{display:flex;flex-direction:column;align-items:center;gap:8px;padding:24px}
.icon{width:48px;height:48px;color:#0B6E7E}
.name{font-size:1.5rem;font-weight:600;margin:0}
.tagline{font-size:.875rem;color:#757575;margin:0 0 12px}
.card{min-width:320px;box-sizing:border-box;background:#fff;border-radius:8px;padding:16px;
 box-shadow:0 1px 5px rgba(0,0,0,.2),0 2px 2px rgba(0,0,0,.14)}
.field{position:relative;border:1px solid #c2c7d0;border-radius:4px;margin-bottom:16px}
.field:focus-within{border-color:#0B6E7E;box-shadow:0 0 0 1px #0B6E7E}
.field label{position:absolute;top:-9px;left:10px;padding:0 4px;background:#fff;font-size:.75rem;color:#5f6673}
.field input{width:100%;box-sizing:border-box;border:0;outline:0;background:transparent;
 font-size:1rem;padding:14px 44px 12px 12px;border-radius:4px}
.toggle{position:absolute;right:6px;top:50%;transform:translateY(-50%);border:0;background:none;
 cursor:pointer;color:#5f6673;padding:6px;font-size:.75rem}
.login{width:100%;display:flex;align-items:center;justify-content:center;gap:8px;border:0;border-radius:4px;
 background:#0B6E7E;color:#fff;font-size:.875rem;font-weight:600;letter-spacing:.04em;text-transform:uppercase;
 padding:10px 16px;cursor:pointer}
.login svg{width:18px;height:18px}
.notice{position:fixed;top:16px;left:50%;transform:translateX(-50%);background:#c10015;color:#fff;
 border-radius:4px;padding:10px 16px;font-size:.875rem;box-shadow:0 2px 6px rgba(0,0,0,.25)}
</style></head>
<body>
)";

// An open book, standing in for the "auto_stories" symbol.
constexpr std::string_view BOOK_ICON =
    R"(<svg class="icon" viewBox="0 0 24 24" aria-hidden="true" fill="currentColor">)"
    R"(<path d="M12 6.5C10.4 5.3 8.1 4.7 5.5 4.7c-1.3 0-2.5.2-3.5.5v14c1-.3 2.2-.5 3.5-.5 )"
    R"(2.6 0 4.9.6 6.5 1.8 1.6-1.2 3.9-1.8 6.5-1.8 1.3 0 2.5.2 3.5.5v-14c-1-.3-2.2-.5-3.5-.5-2.6 )"
    R"(0-4.9.6-6.5 1.8zm-1 11.6c-1.5-.7-3.4-1-5.5-1-.8 0-1.6.1-2.5.2V6.8c.8-.2 1.6-.3 2.5-.3 )"
    R"(2.1 0 4 .5 5.5 1.4v10.2zm10-.8c-.9-.1-1.7-.2-2.5-.2-2.1 0-4 .3-5.5 1V7.9c1.5-.9 3.4-1.4 )"
    R"(5.5-1.4.9 0 1.7.1 2.5.3v10.5z"/></svg>)";

// Has no class of its own: the ".login svg" rule gives it its 18 pixels, and currentColor takes on
// the white of the button's text.
constexpr std::string_view LOGIN_ICON =
    R"(<svg viewBox="0 0 24 24" aria-hidden="true" fill="currentColor">)"
    R"(<path d="M11 7 9.6 8.4l2.6 2.6H2v2h10.2l-2.6 2.6L11 17l5-5-5-5zm9 12h-8v2h8c1.1 0 )"
    R"(2-.9 2-2V5c0-1.1-.9-2-2-2h-8v2h8v14z"/></svg>)";

// The views point at string literals, so they stay valid after the return. The switch has no
// default, which lets a compiler warn when a new notice is added without a text; "none" yields an
// empty view.
std::string_view notice_text(LoginNotice notice) {
  switch (notice) {
    case LoginNotice::incorrect_password:
      return "Incorrect password";
    case LoginNotice::too_many_attempts:
      return "Too many attempts. Wait a few seconds and try again.";
    case LoginNotice::none:
      break;
  }
  return {};
}

}  // namespace

// Appends the document piece by piece in reading order. The target, the notice text and the nonce
// are the parts that vary, and each goes through html_escape, while the other pieces are constants
// and are added as they are.
std::string login_page_html(std::string_view next, LoginNotice notice, std::string_view nonce) {
  std::string html(PAGE_HEAD);
  // Without a notice the whole element is left out, since an empty one would still show as a red
  // bar. The alert role lets screen readers announce the text.
  if (notice != LoginNotice::none) {
    html += R"(<div class="notice" role="alert">)";
    html += html_escape(notice_text(notice));
    html += "</div>\n";
  }
  html += R"(<main class="col">)";
  html += BOOK_ICON;
  html += R"(<h1 class="name">Pilvar</h1><p class="tagline">Your files, in a row.</p>)";
  html += R"(<form class="card" method="post" action="/login" autocomplete="off">)";
  // Carries the target through the form post, so a wrong password need not lose it. The value sits
  // in double quotes, so a quote in it has to be escaped or it would end the attribute: a target
  // of /x"> must not close the tag.
  html += R"(<input type="hidden" name="next" value=")" + html_escape(next) + R"(">)";
  html += R"(<div class="field"><label for="password">Password</label>)";
  html += R"(<input id="password" name="password" type="password" autofocus)";
  html += R"( autocomplete="current-password">)";
  // A button inside a form submits it by default; type="button" makes this one only switch the
  // field.
  html +=
      R"(<button class="toggle" id="toggle" type="button" aria-label="Show password">Show</button>)";
  html += "</div>";
  html += R"(<button class="login" type="submit">)";
  html += LOGIN_ICON;
  html += "Log in</button></form></main>\n";
  // Under a nonce-based policy the browser runs this script only if the nonce equals the one in
  // the response's header, so both must come from the same value. The handler is attached with
  // addEventListener because a nonce does not cover inline onclick attributes. The aria-label
  // changes together with the visible text, since assistive technology reads the label in its
  // place.
  html += R"(<script nonce=")" + html_escape(nonce) + R"(">
document.getElementById('toggle').addEventListener('click', function () {
  var f = document.getElementById('password');
  var show = f.type === 'password';
  f.type = show ? 'text' : 'password';
  this.textContent = show ? 'Hide' : 'Show';
  this.setAttribute('aria-label', show ? 'Hide password' : 'Show password');
});
</script>
</body></html>
)";
  return html;
}

}  // namespace pilvar::ui
