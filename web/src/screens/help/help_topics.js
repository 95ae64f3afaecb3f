// The Help screen's text: the introduction and the topic cards, by column.
export const INTRO = [
  'Pilvar inventories, de-duplicates, organizes and tracks the backup coverage of your files.',
  'Read-only by default \u2014 your originals are never modified. Only cleanup (Trash / Quarantine / Delete) touches files, and it always asks first.',
]

export const LEFT = [
  {
    title: 'Getting started',
    lines: [
      'Open Scan, click \u201cAdd folder\u2026\u201d and type or browse to a folder: only that folder is inventoried.',
      'Run \u201cAdd folder\u2026\u201d or \u201cRescan all\u2026\u201d again at any time; unchanged files are skipped.',
      'The bar at the top shows live progress, count, size and time left, with Pause and Stop, during any job.',
    ],
  },
  {
    title: 'Scan',
    lines: [
      'The left column lists the scanned folders; \u2715 and \u201cRemove all\u2026\u201d remove only the index, never files.',
      '\u201cRescan all\u2026\u201d re-inventories the ticked folders, skipping unchanged files.',
      'The right column is the \u201cAll files\u201d browser: sort by size or last updated, filter by type, search by name, List / Icon / Thumbnail views and paging.',
      'Ticked files (or \u201cSelect all\u201d on a page) can go to the Trash, be quarantined or be deleted permanently; the dialog warns first, because they are not confirmed duplicates. \u201cShow only ticked\u201d narrows the list to the selection.',
      'Below: Collections, Largest folders and Largest files.',
    ],
  },
  {
    title: 'Dedupe',
    lines: [
      '\u201cDetect Dupes\u201d rescans, then finds byte-identical copies (Exact); \u201cInclude Similar Photos\u201d also groups visually similar images (Similar).',
      'Each tier has its own card and counts only that tier; a byte-identical photo shows only under Exact.',
      'Tick the copies to clean up (the keeper stays), then \u201cClean up\u2026\u201d to Trash, Quarantine (undoable) or Delete.',
      'Adding a folder and one of its subfolders separately counts nested files twice; Pilvar warns about overlaps and never pairs a file with its own second listing.',
    ],
  },
  {
    title: 'Compare (A ~ B)',
    lines: [
      'Pick two scanned folders and Compare: both are rescanned, then matched by content, so moved or renamed files still count as present.',
      'Filter by All, Unmatched, Conflicts (same path, different content) or Matched; each side pages on its own.',
      '\u201cMake A = B\u201d, \u201cFill A\u201d and \u201cFill B\u201d only add copies; on conflicts both versions stay; nothing is moved or overwritten.',
      'The same comparison runs on the command line as `pilvar compare A B [--apply]`.',
    ],
  },
  {
    title: 'Library',
    lines: [
      'A library is a folder Pilvar owns (\u201cPVL<n>_<name>\u201d) holding an organised copy of your files; originals are never touched.',
      '\u201cNew library\u2026\u201d names it, chooses the layout and whether to deduplicate; \u201cUpdate this library\u201d tops it up.',
      '\u201cMerge\u2026\u201d folds libraries into one; deleting a library removes only its copies. Every build, merge and delete is logged.',
    ],
  },
  {
    title: 'Backups (3-2-1)',
    lines: [
      'Tag each folder Master, Onsite backup or Offsite, then \u201cCheck backup coverage\u201d.',
      'Onsite copies are matched by content, even under another name; offsite is read from the manifest the offsite backup script writes.',
      'Aim for 3 copies, on 2 media, with 1 offsite.',
    ],
  },
]

export const RIGHT = [
  {
    title: 'Activity',
    lines: [
      'Job status, integrity checks, recommendations, backup coverage, storage and history.',
      'Restore or purge quarantine batches, tagged T (from Scan clean-up) or D (from Dedupe).',
      'The Clutter Report: a shareable HTML summary saved to the Reports folder; the command line offers `pilvar clutter`.',
      '\u201cAuto-keep history & reports\u201d keeps only the newest N.',
    ],
  },
  {
    title: 'Where things are saved',
    lines: [
      'Outputs (reports, the Master Library, quarantine) live in the Assets folder shown on Settings.',
      'The database and logs live in the application data folder shown on Settings (Activity \u2192 Storage & history \u2192 \u201cWipe all inventory\u201d resets it).',
    ],
  },
  {
    title: 'Good to know',
    lines: [
      'System temp files (Office ~$\u2026, .tmp) are ignored automatically.',
      'Scanning a whole disk (/) or a whole home folder is discouraged \u2014 pick specific folders; Pilvar warns you.',
    ],
  },
]

export const PRINCIPLES = [
  'Inventory before action',
  'Read-only by default \u2014 originals are never modified',
  'Evidence-based recommendations',
  'Every operation is logged',
  'Every destructive action requires explicit approval',
]

// Only web links are handed on; anything else is refused here as well as by the server.
export function is_web_link(url) {
  return /^https?:\/\/[^\s]+$/i.test(String(url ?? ''))
}
