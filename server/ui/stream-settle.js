// The settled part of a reply that is still streaming: text up to its last paragraph break outside
// a code block renders alone as it does within the whole reply (near enough while it streams; the
// finished reply is rendered whole anyway), so the page renders it once instead of every frame.

const SETTLE_SEARCH_STEPS = 20;
const FENCE_LINE = /^ {0,3}(```|~~~)/gm;

// Where the settled part of a streaming text may end now, at or after `from` (a settled end
// itself): just after the last paragraph break that leaves no code block open since `from`.
export function settledEnd(text, from) {
  let cut = text.lastIndexOf('\n\n');
  for (let step = 0; step < SETTLE_SEARCH_STEPS && cut >= from; step++) {
    const end = cut + 2;
    const fences = text.slice(from, end).match(FENCE_LINE)?.length ?? 0;
    if (fences % 2 === 0) return end;
    cut = cut > 0 ? text.lastIndexOf('\n\n', cut - 1) : -1;
  }
  return from;
}
