// GCC 12 reports a false maybe-uninitialized inside <regex>'s std::function at -O1 with the
// sanitizers; the regexes below only ever run over small artwork files.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "pilvar/reports/clutter_art.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>

namespace pilvar::reports {
namespace {

// Replaces every match of `re` in `text` by fn(match).
template <class Fn>
std::string replace_each(const std::string& text, const std::regex& re, Fn fn) {
  // Copies the text between matches unchanged and puts fn's result in place of each match. `last`
  // marks the end of the previous match, so the final append adds the tail, or the whole text when
  // nothing matched.
  std::string out;
  auto last = text.cbegin();
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) {
    out.append(last, (*it)[0].first);
    out += fn(*it);
    last = (*it)[0].second;
  }
  out.append(last, text.cend());
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus one for the terminating NUL that
  // EVP_EncodeBlock writes. Four bytes need 4 * 2 + 1 = 9; the call returns 8, and the resize
  // drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> read_asset(const std::filesystem::path& path) {
  std::error_code ec;
  // The error_code overload makes a missing path return false instead of throwing. Folders are
  // refused here because opening one as a stream can succeed on some platforms.
  if (!std::filesystem::is_regular_file(path, ec) || ec) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

std::optional<std::string> svg_data_uri(const std::filesystem::path& path) {
  std::optional<std::string> data = read_asset(path);
  if (!data) return std::nullopt;
  return "data:image/svg+xml;base64," + base64_encode(*data);
}

std::string inline_svg(std::string_view svg, std::string_view prefix, std::string_view root_class) {
  const std::string pre(prefix);
  std::string s(svg);
  static const std::regex prolog(R"re(<\?xml[^>]*\?>|<!DOCTYPE[^>]*>|<!--[\s\S]*?-->)re",
                                 std::regex::icase);
  static const std::regex script(R"re(<script[\s\S]*?</script\s*>|<script[^>]*/>)re",
                                 std::regex::icase);
  static const std::regex handler(R"re(\s+on[a-zA-Z]+\s*=\s*("[^"]*"|'[^']*'))re");
  // Removal comes before any renaming, so ids that occur only inside comments or scripts are not
  // collected below.
  s = std::regex_replace(s, prolog, "");
  s = std::regex_replace(s, script, "");
  s = std::regex_replace(s, handler, "");

  // Filled completely before references are rewritten, since a reference may stand ahead of the
  // element it names.
  std::set<std::string> ids;
  static const std::regex id_attr(R"re(\bid\s*=\s*"([^"]*)")re");
  s = replace_each(s, id_attr, [&](const std::smatch& m) {
    ids.insert(m[1].str());
    return "id=\"" + pre + m[1].str() + "\"";
  });
  static const std::regex id_ref(R"re((url\(\s*#|href\s*=\s*"#)([A-Za-z_][\w.-]*))re");
  s = replace_each(s, id_ref, [&](const std::smatch& m) {
    // Only references to ids found in this markup are changed. With prefix "m-" and a known id
    // "g", "url(#g" becomes "url(#m-g"; an unknown name stays as it was.
    return ids.count(m[2].str()) ? m[1].str() + pre + m[2].str() : m[0].str();
  });
  static const std::regex class_attr(R"re(\bclass\s*=\s*"([^"]*)")re");
  // Each word gets the prefix separately, and runs of blanks shrink to one: "a  b" becomes "m-a
  // m-b" with prefix "m-".
  s = replace_each(s, class_attr, [&](const std::smatch& m) {
    std::istringstream words(m[1].str());
    std::string word, joined;
    while (words >> word) joined += (joined.empty() ? "" : " ") + pre + word;
    return "class=\"" + joined + "\"";
  });
  static const std::regex style_block(R"re((<style[^>]*>)([\s\S]*?)(</style>))re",
                                      std::regex::icase);
  static const std::regex selector(R"re(([.#])([A-Za-z_][\w-]*))re");
  s = replace_each(s, style_block, [&](const std::smatch& m) {
    // In a style block "#" also starts colours, so "#fff" is left alone unless "fff" is a known
    // id. Class names are prefixed without such a check; a number such as ".5" does not match,
    // because a letter or underscore must follow the dot.
    const std::string body = replace_each(m[2].str(), selector, [&](const std::smatch& sel) {
      const bool known_id = sel[1].str() == "#" && ids.count(sel[2].str());
      return sel[1].str() == "." || known_id ? sel[1].str() + pre + sel[2].str() : sel[0].str();
    });
    return m[1].str() + body + m[3].str();
  });

  // The root element takes the page's class, ahead of its own (already prefixed) ones.
  const std::size_t root = s.find("<svg");
  // Markup without a root element yields an empty string.
  if (root == std::string::npos) return {};
  const std::size_t root_end = s.find('>', root);
  const std::string tag = s.substr(root, root_end - root);
  // The class pass above rewrote class attributes without blanks around "=", so this plain pattern
  // is enough. It has to run after that pass, or the page's own class would be prefixed too.
  static const std::regex root_class_attr(R"re(\bclass=")re");
  std::string new_tag;
  if (std::regex_search(tag, root_class_attr)) {
    new_tag = std::regex_replace(tag, root_class_attr, "class=\"" + std::string(root_class) + " ",
                                 std::regex_constants::format_first_only);
  } else {
    // The first four characters of the tag are "<svg", which the new text already contains.
    new_tag = "<svg class=\"" + std::string(root_class) + "\"" + tag.substr(4);
  }
  s.replace(root, tag.size(), new_tag);
  // Drops whatever stands before the root, such as line breaks left by the removed declaration.
  return s.substr(root);
}

std::string chip_svg(Chip kind, std::string_view css_class) {
  std::string body;
  // The sheet of paper with a folded corner is shared by all kinds except the folder, which draws
  // its own shape.
  const char* page =
      R"(<path d="M6 2h28l14 14v44a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2V4a2 2 0 0 1 2-2z" fill="#fff" stroke="#DDE7E6" stroke-width="2"/>)"
      R"(<path d="M34 2v12a2 2 0 0 0 2 2h12" fill="#EEF4F4" stroke="#DDE7E6" stroke-width="2"/>)";
  switch (kind) {
    case Chip::kImage:
      body = std::string(page) +
             R"(<rect x="10" y="24" width="32" height="26" rx="3" fill="#DBE7FD"/>)"
             R"(<circle cx="18" cy="32" r="4" fill="#2563EB"/>)"
             R"(<path d="M10 50l11-12 8 8 5-5 8 9z" fill="#2563EB"/>)";
      break;
    case Chip::kPdf:
      body = std::string(page) +
             R"(<rect x="0" y="34" width="40" height="16" rx="3" fill="#E0533D"/>)"
             R"(<text x="20" y="46" text-anchor="middle" font-family="sans-serif")"
             R"( font-size="11" font-weight="700" fill="#fff">PDF</text>)";
      break;
    case Chip::kSheet:
      body =
          std::string(page) +
          R"(<rect x="11" y="24" width="30" height="28" rx="2" fill="#E3F4EA" stroke="#2FA36B" stroke-width="2"/>)"
          R"(<path d="M11 33h30M11 42h30M21 24v28M31 24v28" stroke="#2FA36B" stroke-width="2"/>)";
      break;
    case Chip::kDocument:
      body =
          std::string(page) +
          R"(<path d="M12 26h28M12 33h28M12 40h28M12 47h18" stroke="#2563EB" stroke-width="3" stroke-linecap="round"/>)";
      break;
    case Chip::kFolder:
      body =
          R"(<path d="M2 16a4 4 0 0 1 4-4h14l5 6h21a4 4 0 0 1 4 4v30a4 4 0 0 1-4 4H6a4 4 0 0 1-4-4z" fill="#FFB020"/>)"
          R"(<path d="M2 26h48v26a4 4 0 0 1-4 4H6a4 4 0 0 1-4-4z" fill="#FFC653"/>)";
      break;
  }
  // The drawing goes in as an argument, so its content is not parsed for format fields. The chip
  // is hidden from screen readers, unlike the mascot below, which carries a label.
  return fmt::format(
      R"(<svg class="{}" viewBox="0 0 52 64" width="52" height="64" aria-hidden="true">{}</svg>)",
      css_class, body);
}

std::string fallback_mascot_svg(std::string_view css_class) {
  // The whole drawing is the format string here, with the class as its single field. A literal
  // brace added to it would have to be doubled.
  return fmt::format(
      R"(<svg class="{}" viewBox="0 0 160 120" width="160" height="120" role="img" aria-label="Pilvar mascot">)"
      R"(<ellipse cx="80" cy="111" rx="48" ry="5" fill="#0B6E7E" opacity=".12"/>)"
      R"(<path d="M42 82a19 19 0 0 1 3-37.6A26 26 0 0 1 93 40a21 21 0 0 1 24 42z" fill="#0B6E7E"/>)"
      R"(<circle cx="68" cy="60" r="5" fill="#fff"/><circle cx="92" cy="60" r="5" fill="#fff"/>)"
      R"(<circle cx="69" cy="61" r="2" fill="#12302F"/><circle cx="93" cy="61" r="2" fill="#12302F"/>)"
      R"(<path d="M76 70l4 5 4-5z" fill="#FFB020"/>)"
      R"(<path d="M62 84l-6 18h10zM98 84l6 18H94z" fill="#FFB020"/></svg>)",
      css_class);
}

}  // namespace pilvar::reports
