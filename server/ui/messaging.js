// Compose views of messaging apps, opened through their address schemes: WhatsApp, SMS and
// Telegram. This only builds the address that opens the app's compose view with the text (and the
// recipient, when given) filled in; the person reviews and sends it there. Nothing is ever sent
// from here.

export const MESSAGING_APPS = Object.freeze(['whatsapp', 'sms', 'telegram']);

// A phone number as the schemes want it: digits with an optional leading "+"; empty when the
// text holds no usable number.
export function phoneDigits(text) {
  const raw = String(text ?? '').trim();
  const digits = raw.replace(/[\s().-]/g, '');
  return /^\+?\d{3,15}$/.test(digits) ? digits : '';
}

// The address that opens `app`'s compose view with `text`, or null for an unknown app.
export function composeUrl(app, { to = '', text = '' } = {}) {
  const number = phoneDigits(to);
  const body = encodeURIComponent(String(text ?? ''));
  switch (app) {
    case 'whatsapp':
      return `https://wa.me/${number.replace(/^\+/, '')}?text=${body}`;
    case 'sms':
      return `sms:${number}?body=${body}`;
    case 'telegram':
      return `https://t.me/share/url?url=&text=${body}`;
    default:
      return null;
  }
}
