// The Clutter Report's inline style sheet. Fonts come from local font stacks only: the
// report must open offline and must not tell any web service that it was opened.
#include "pilvar/reports/clutter_report_style.h"

namespace pilvar::reports {

// Returns the whole sheet as a view of a string literal, so a call allocates nothing and the view
// stays valid for the life of the program. The sheet first defines colours and font stacks as
// custom properties on `:root`, and the later rules read most of their colours and their font
// families back through `var()`. Component rules for the toolbar, score ring, tiles, bars, table,
// panels and cards follow. Two media blocks close the sheet and restyle those components for
// narrow screens and for print, where the toolbar disappears and the sheet loses its frame.
std::string_view clutter_report_css() {
  // Only `)CSS"` ends this raw literal, so quotes and parentheses in the rules need no escaping,
  // and anything typed inside, even a C++ comment, becomes part of the sheet. Keep the media
  // blocks last: their selectors are no more specific than the base rules, so they win only by
  // coming later. `.row-chips .chip` and `.dupwrap .chip` instead undo the absolute position of
  // `.chip` by being more specific. The ring's svg is turned by -90 degrees because a circle's
  // stroke starts at three o'clock and should start at the top.
  return R"CSS(
:root{--bg:#F5F8F8;--ink:#12302F;--line:#DDE7E6;--muted:#6C8486;--teal:#0B6E7E;--teal2:#34B3C1;--amber:#FFB020;
--display:"Bricolage Grotesque","Avenir Next","Segoe UI Variable Display","Segoe UI",system-ui,-apple-system,"Helvetica Neue",Arial,sans-serif;
--body:"Inter",system-ui,-apple-system,"Segoe UI",Roboto,"Helvetica Neue",Arial,sans-serif;
--mono:"IBM Plex Mono",ui-monospace,"SF Mono",Menlo,Consolas,"DejaVu Sans Mono",monospace}
*{box-sizing:border-box}
html,body{margin:0;background:var(--bg);color:var(--ink);font-family:var(--body);font-size:15px;line-height:1.5}
.toolbar{max-width:860px;margin:24px auto 14px;padding:0 6px;display:flex;align-items:center;justify-content:space-between}
.toolbar-logo{height:34px;width:auto;display:block}
.wordmark{font-family:var(--display);font-weight:800;font-size:26px;color:var(--teal);letter-spacing:-.01em}
.wordmark .amber,.amber{color:var(--amber)}
.tb-buttons{display:flex;gap:10px}
.btn{display:inline-flex;align-items:center;gap:8px;font:600 14px var(--body);padding:9px 16px;border-radius:999px;border:1px solid var(--line);background:#fff;color:var(--ink);cursor:pointer}
.btn svg{width:16px;height:16px}
.btn.primary{background:var(--amber);border-color:var(--amber);color:#12302F}
.sheet{max-width:860px;margin:0 auto 40px;background:#fff;border:1px solid var(--line);border-radius:22px;box-shadow:0 18px 50px rgba(11,110,126,.12),0 2px 6px rgba(11,110,126,.06);overflow:hidden}
.sec{padding:30px 38px;border-top:1px solid var(--line)}
.sec:first-child{border-top:0}
h1,h2,h3{font-family:var(--display);margin:0;color:var(--ink)}
h2{font-size:20px;font-weight:800;margin-bottom:16px}
.head{display:flex;justify-content:space-between;gap:24px;padding:36px 38px 30px}
.kicker{font:500 12px var(--mono);text-transform:uppercase;letter-spacing:.12em;color:var(--teal);margin-bottom:10px}
h1{font-size:40px;line-height:1.08;font-weight:800;letter-spacing:-.02em}
.meta{font:400 12px/1.8 var(--mono);color:var(--muted);text-align:right;white-space:nowrap}
.meta b{color:var(--ink);font-weight:500}
.meta .local{color:var(--teal)}
.score{display:flex;gap:30px;align-items:center}
.ring{position:relative;width:148px;height:148px;flex:none}
.ring svg{transform:rotate(-90deg)}
.ring-c{position:absolute;inset:0;display:flex;flex-direction:column;align-items:center;justify-content:center;text-align:center}
.ring-pct{font:800 34px/1 var(--display)}
.ring-sub{font:400 11px/1.3 var(--mono);color:var(--muted);margin-top:4px}
.score h2{font-size:24px;margin-bottom:8px}
.score p{margin:0 0 14px;color:var(--muted)}
.pill{display:inline-block;font:600 14px var(--mono);background:#FFF4DC;color:#12302F;border:1px solid #FFD98A;border-radius:999px;padding:5px 14px}
.cloud{font:400 13px var(--mono);color:var(--muted)}
.est{opacity:.7}
.stats{display:grid;grid-template-columns:repeat(4,1fr);gap:14px}
.tile{border:1px solid var(--line);border-radius:16px;padding:16px}
.tile.hi{background:#FFFBF1;border-color:#FFD98A}
.tile .num{font:800 26px/1.1 var(--display);word-break:break-word}
.tile.hi .num{color:var(--amber)}
.tile .cap{font-weight:600;font-size:14px;margin-top:4px}
.tile .sub{font:400 11px var(--mono);color:var(--muted);margin-top:2px;word-break:break-word}
.bar-row{display:grid;grid-template-columns:14px 110px 1fr 90px;gap:12px;align-items:center;margin:9px 0}
.sw{width:12px;height:12px;border-radius:4px}
.bar-label{font-weight:500}
.track{height:12px;background:#EEF4F4;border-radius:999px;overflow:hidden}
.bar{height:100%;border-radius:999px}
.size{font:500 12px var(--mono);text-align:right;color:var(--muted)}
.empty{color:var(--muted);margin:0}
table{width:100%;border-collapse:collapse}
th{font:500 11px var(--mono);text-transform:uppercase;letter-spacing:.08em;color:var(--muted);text-align:left;padding:0 8px 8px;border-bottom:1px solid var(--line)}
td{padding:10px 8px;border-bottom:1px solid var(--line)}
tr:last-child td{border-bottom:0}
td.fname{font:400 13px var(--mono);word-break:break-all}
.badge{display:inline-block;font:600 12px var(--mono);background:#FDE8E4;color:#C2412D;border-radius:999px;padding:2px 9px}
td.rec{font:500 13px var(--mono);color:var(--teal);text-align:right}
th.r{text-align:right}
.flow{display:flex;align-items:stretch;gap:10px}
.panel{flex:1;border:1px solid var(--line);border-radius:16px;padding:14px 14px 0;display:flex;flex-direction:column;min-width:0}
.panel h3{font-size:15px;font-weight:600;margin-bottom:8px}
.stage{position:relative;height:120px}
.arrow{align-self:center;color:var(--teal2);font:800 24px var(--display)}
.chip{position:absolute;width:30px;height:auto}
.dupwrap{position:absolute}
.dupwrap .chip{position:static;opacity:.42}
.dupwrap::after{content:"";position:absolute;inset:4px 0;background:linear-gradient(to top right,transparent 46%,#9AA9AA 46%,#9AA9AA 54%,transparent 54%),linear-gradient(to top left,transparent 46%,#9AA9AA 46%,#9AA9AA 54%,transparent 54%)}
.mascot{position:absolute;left:4px;bottom:6px;width:78px;height:auto}
.row-chips{position:absolute;left:0;right:0;bottom:10px;display:flex;justify-content:center;gap:4px}
.row-chips .chip{position:static;width:24px}
.lead .mascot{left:50%;transform:translateX(-50%);bottom:46px;width:64px}
.waterline{height:4px;width:44px;background:var(--teal2);border-radius:4px;margin:10px 0 14px}
.cards{display:grid;grid-template-columns:1fr 1fr;gap:14px}
.card{border:1px solid var(--line);border-radius:16px;padding:16px}
.card h3{font-size:16px;font-weight:600;margin-bottom:4px}
.card p{margin:0;color:var(--muted);font-size:14px}
.note{margin-top:14px;border-radius:16px;padding:14px 18px}
.note h3{font-size:15px;font-weight:700;margin-bottom:2px}
.note p{margin:0;font-size:14px}
.note.risk{background:#FFF6E0;border:1px solid #FFD98A}
.note.ok{background:#E8F6F7;border:1px solid #BFE5E9}
.note.ok h3{color:var(--teal)}
.cta{display:flex;align-items:center;gap:20px;background:#F5F8F8}
.cta-logo{height:40px;width:auto;flex:none}
.cta-main{flex:1}
.cta-line{font:800 22px var(--display)}
.cta-main p{margin:4px 0 0;color:var(--muted);font-size:14px}
.cta-side{font:400 11px/1.6 var(--mono);color:var(--muted);text-align:right}
.foot{display:flex;justify-content:space-between;gap:12px;padding:16px 38px;border-top:1px solid var(--line);font:400 11px var(--mono);color:var(--muted)}
@media (max-width:680px){.stats{grid-template-columns:1fr 1fr}.score{flex-direction:column;align-items:flex-start}.head{flex-direction:column}.meta{text-align:left}.flow{flex-direction:column}.arrow{transform:rotate(90deg)}.cards{grid-template-columns:1fr}}
@media print{html,body{background:#fff}.toolbar{display:none}.sheet{box-shadow:none;border:0;border-radius:0;margin:0;max-width:none}}
)CSS";
}

}  // namespace pilvar::reports
