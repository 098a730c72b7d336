// The words a chat event shows in the page: the footer line of a reply's usage, the headline and
// text of an error, and short durations. Plain functions of the event, kept apart from the page
// so that they can be checked on their own.

// A duration for people: tenths of a second below ten seconds, whole seconds from there.
export function seconds(ms) {
  return ms >= 10_000 ? `${Math.round(ms / 1000)} s` : `${(ms / 1000).toFixed(1)} s`;
}

// The footer line of a reply's usage event: the figures the event carries, in a fixed order.
export function usageLine(event) {
  const parts = [];
  if (typeof event.model === 'string' && event.model) parts.push(event.model);
  if (Number.isFinite(event.tokens)) parts.push(`${event.tokens} tokens`);
  if (event.speed_tps !== undefined && event.speed_tps !== null && event.speed_tps !== '')
    parts.push(`${event.speed_tps} tok/s`);
  if (Number.isFinite(event.ttft_ms)) parts.push(`first word ${seconds(event.ttft_ms)}`);
  if (Number.isFinite(event.time_ms)) parts.push(`total ${seconds(event.time_ms)}`);
  return parts.join(' · ');
}

// The two lines an error event shows: a headline and the text after it. The server's failure
// events carry the headline and a content that begins with it; other errors carry only a text.
export function errorLines(event) {
  // The session's notice that nothing it saves will last: its reason is the readable part.
  if (event.code === 'database_ephemeral')
    return {
      headline: 'Nothing is being saved right now.',
      text: typeof event.reason === 'string' ? event.reason : 'The database runs in memory only.',
    };
  const content = typeof event.content === 'string' ? event.content : '';
  const error = typeof event.error === 'string' ? event.error : '';
  const headline = typeof event.headline === 'string' ? event.headline.trim() : '';
  let text = content || error;
  if (headline && text.startsWith(headline)) text = text.slice(headline.length).trim();
  return { headline: headline || (text ? '' : 'Something went wrong.'), text };
}
