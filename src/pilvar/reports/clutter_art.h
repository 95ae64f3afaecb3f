// Pictures of the Clutter Report: artwork files embedded as data URIs, the inline
// fallbacks used when a file is missing, and the small file-type chips.
//
// Thread-safety: pure functions apart from reading the given files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pilvar::reports {

// Standard base64 (with padding) of the bytes.
std::string base64_encode(std::string_view bytes);

// The whole file, or nothing when it cannot be read (missing, unreadable, a folder).
std::optional<std::string> read_asset(const std::filesystem::path& path);

// "data:image/svg+xml;base64,..." for the file, or nothing when it cannot be read.
std::optional<std::string> svg_data_uri(const std::filesystem::path& path);

// SVG markup made safe to inline into the report: XML declaration, doctype, comments,
// script elements and event-handler attributes are removed; every id and class name gets
// the prefix (with the references to them: url(#id), href="#id", selectors in <style>), so
// they cannot collide with the page's own; the root <svg> element gets `root_class`.
std::string inline_svg(std::string_view svg, std::string_view prefix, std::string_view root_class);

enum class Chip { kImage, kPdf, kSheet, kDocument, kFolder };

// A file-type icon drawn in a 52 x 64 box, with the given class on the root element.
std::string chip_svg(Chip kind, std::string_view css_class);

// The inline stand-in for a missing mascot picture (teal and amber, labelled for screen
// readers as "Pilvar mascot").
std::string fallback_mascot_svg(std::string_view css_class);

}  // namespace pilvar::reports
