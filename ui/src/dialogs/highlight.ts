// Splits a preview text into plain pieces and marked matches of the query's words. The panel
// renders the pieces as text nodes, so file text is never read as markup.

export const MAX_MARKS = 200;

export interface Piece {
  text: string;
  mark: boolean;
}

// The words of the search box worth marking: at least two characters once "%", "_" and "?"
// are taken out.
export function highlightTerms(query: string): string[] {
  const words = query.normalize('NFC').trim().split(/\s+/).filter(Boolean);
  const out: string[] = [];
  for (const w of words) {
    if (Array.from(w).length < 2 || /^[%_?]+$/.test(w)) continue;
    const bare = w.replace(/[%_?]/g, '');
    if (Array.from(bare).length >= 2) out.push(bare);
  }
  return out;
}

// Pieces of the text with at most MAX_MARKS matches marked; at one position the longer term wins.
export function highlightPieces(text: string, query: string, maxMarks: number = MAX_MARKS): Piece[] {
  const terms = highlightTerms(query)
    .map((x) => x.toLowerCase())
    .sort((a, b) => b.length - a.length);
  if (terms.length === 0 || !text) return text ? [{ text, mark: false }] : [];
  const lower = text.toLowerCase();
  // Lower-casing must keep offsets; when it does not (rare letters), match on the text itself.
  const hay = lower.length === text.length ? lower : text;
  const pieces: Piece[] = [];
  let pos = 0;
  let marks = 0;
  while (marks < maxMarks) {
    let best = -1;
    let bestLen = 0;
    for (const term of terms) {
      const at = hay.indexOf(term, pos);
      if (at < 0) continue;
      if (best < 0 || at < best || (at === best && term.length > bestLen)) {
        best = at;
        bestLen = term.length;
      }
    }
    if (best < 0) break;
    if (best > pos) pieces.push({ text: text.slice(pos, best), mark: false });
    pieces.push({ text: text.slice(best, best + bestLen), mark: true });
    marks++;
    pos = best + bestLen;
  }
  if (pos < text.length) pieces.push({ text: text.slice(pos), mark: false });
  return pieces;
}
